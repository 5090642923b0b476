/*
 * Keeps the process-wide set of deployment values and builds the sign-in and refresh addresses
 * from a set. The first deployment() call installs the compiled-in values if nothing was installed
 * before it; set_deployment appends a newer set, and the last entry is the one in force. Both take
 * the same mutex.
 */
#include "common/deployment.h"

#include <talvero_config/talvero_config.h>

#include <memory>
#include <mutex>
#include <vector>

namespace talvero {

Deployment Deployment::compiled() {
    // The space and transfer bounds are not set here and keep the defaults of their member
    // initialisers.
    Deployment d;
    d.storage_bucket = talvero_config::STORAGE_BUCKET;
    d.api_key = talvero_config::FIREBASE_WEB_API_KEY;
    d.website_url = talvero_config::WEBSITE_URL;
    d.identity_toolkit_url = talvero_config::IDENTITY_TOOLKIT_URL;
    d.secure_token_url = talvero_config::SECURE_TOKEN_URL;
    d.storage_url = talvero_config::STORAGE_URL;
    d.public_key_hex = talvero_config::PUBLIC_KEY_HEX;
    d.ca_bundle = talvero_config::CA_BUNDLE;
    d.require_bound_delivery = talvero_config::REQUIRE_BOUND_DELIVERY;
    return d;
}

std::string Deployment::sign_in_url() const {
    return identity_toolkit_url + "/v1/accounts:signInWithPassword?key=" + api_key;
}

std::string Deployment::refresh_url() const {
    return secure_token_url + "/v1/token?key=" + api_key;
}

namespace {
// Every value ever installed stays alive (and reachable) for the life of the
// process, so a reference handed out earlier never dangles.
std::mutex g_mutex;
// The vector itself is never deleted, so static destruction at exit does not take the values from
// threads still running.
std::vector<std::unique_ptr<Deployment>>* g_all = new std::vector<std::unique_ptr<Deployment>>;
}  // namespace

const Deployment& deployment() {
    std::lock_guard lock(g_mutex);
    if (g_all->empty()) g_all->push_back(std::make_unique<Deployment>(Deployment::compiled()));
    return *g_all->back();
}

void set_deployment(Deployment d) {
    std::lock_guard lock(g_mutex);
    g_all->push_back(std::make_unique<Deployment>(std::move(d)));
}

}  // namespace talvero
