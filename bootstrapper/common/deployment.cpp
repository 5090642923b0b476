#include "common/deployment.h"

#include <talvero_config/talvero_config.h>

#include <memory>
#include <mutex>

namespace talvero {

Deployment Deployment::compiled() {
    Deployment d;
    d.storage_bucket = talvero_config::STORAGE_BUCKET;
    d.api_key = talvero_config::FIREBASE_WEB_API_KEY;
    d.website_url = talvero_config::WEBSITE_URL;
    d.identity_toolkit_url = talvero_config::IDENTITY_TOOLKIT_URL;
    d.secure_token_url = talvero_config::SECURE_TOKEN_URL;
    d.storage_url = talvero_config::STORAGE_URL;
    d.public_key_hex = talvero_config::PUBLIC_KEY_HEX;
    d.ca_bundle = talvero_config::CA_BUNDLE;
    return d;
}

std::string Deployment::sign_in_url() const {
    return identity_toolkit_url + "/v1/accounts:signInWithPassword?key=" + api_key;
}

std::string Deployment::refresh_url() const {
    return secure_token_url + "/v1/token?key=" + api_key;
}

namespace {
// Replaced values are kept alive for the life of the process, so a reference
// handed out earlier never dangles.
std::mutex g_mutex;
const Deployment* g_current = nullptr;
}  // namespace

const Deployment& deployment() {
    std::lock_guard lock(g_mutex);
    if (!g_current) g_current = new Deployment(Deployment::compiled());
    return *g_current;
}

void set_deployment(Deployment d) {
    std::lock_guard lock(g_mutex);
    g_current = new Deployment(std::move(d));
}

}  // namespace talvero
