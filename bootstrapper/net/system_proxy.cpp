/*
 * Gives a curl handle the user's system proxy, but only once the environment's proxy variables
 * prove unset or empty and the platform names a proxy for this URL.
 */
#include "net/system_proxy.h"

#include "platform/network.h"

#include <cstdlib>
#include <string>

namespace talvero::net {

namespace {

bool variable_set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The variables libcurl reads itself (Windows ignores their letter case).
bool proxy_variable_set() {
    // HTTP_PROXY in capitals is left out because libcurl ignores it.
    for (const char* name :
         {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        if (variable_set(name)) return true;
    }
    return false;
}

}  // namespace

bool apply_system_proxy(CURL* curl, std::string_view url) {
    if (proxy_variable_set()) return false;
    const auto proxy = platform::user_proxy(url);
    if (!proxy) return false;
    if (curl_easy_setopt(curl, CURLOPT_PROXY, proxy->proxy.c_str()) != CURLE_OK) return false;
    // An exclusion list from the environment wins, since setting CURLOPT_NOPROXY would override
    // it.
    if (!variable_set("no_proxy") && !variable_set("NO_PROXY") && !proxy->no_proxy.empty()) {
        curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
    }
    return true;
}

}  // namespace talvero::net
