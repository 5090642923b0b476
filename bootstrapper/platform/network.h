// The system's network settings that libcurl does not read by itself on every OS:
// the certificates the OS trusts and the user's proxy setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvero::platform {

// The OS's trusted root certificates as PEM text, for a TLS library that is handed
// a bundle of its own and then trusts nothing else (Windows: the ROOT store).
// Empty where the TLS library's own default bundle is the system's (Linux).
std::string system_root_certificates_pem();

struct UserProxy {
    std::string proxy;     // "scheme://host:port", as libcurl takes it
    std::string no_proxy;  // hosts that bypass it, comma-separated, as libcurl takes them
};

// The current user's manual proxy setting for URLs of `scheme` ("http" or
// "https"), or nullopt for a direct connection (Linux: none, the environment's
// proxy variables are the setting). Never throws.
std::optional<UserProxy> user_proxy(std::string_view scheme) noexcept;

}  // namespace talvero::platform
