// POSIX: libcurl's built-in bundle is the system's, and the proxy setting is the
// environment's variables, which libcurl reads itself.
#include "platform/network.h"

namespace talvero::platform {

std::string system_root_certificates_pem() {
    return {};
}

std::optional<UserProxy> user_proxy(std::string_view) noexcept {
    return std::nullopt;
}

}  // namespace talvero::platform
