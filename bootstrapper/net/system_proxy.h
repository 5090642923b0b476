// The user's system proxy setting for a request, where the OS keeps one that
// libcurl does not read (Windows: manual, auto-config script or auto-detection).
// The environment's proxy variables come first: with any of them set, libcurl's
// own handling stays as it is.
#pragma once

#include <curl/curl.h>

#include <string_view>

namespace talvero::net {

// Sets CURLOPT_PROXY (and CURLOPT_NOPROXY) on `curl` for `url` from the user's
// system setting when no proxy variable is set; otherwise leaves the handle alone.
// Returns whether a system proxy was set.
bool apply_system_proxy(CURL* curl, std::string_view url);

}  // namespace talvero::net
