// The system's network settings that libcurl does not read by itself on every OS:
// the certificates the OS trusts and the user's proxy setting.
#pragma once

#include <chrono>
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

// Longest wait for an automatic answer (detection and script together); past it,
// or when the automatic answer fails, the choice falls back as Windows does.
inline constexpr std::chrono::seconds PROXY_RESOLUTION_WAIT{5};
// How long an automatic answer for one origin, or its failure, is kept.
inline constexpr std::chrono::minutes PROXY_ANSWER_LIFETIME{5};

// The proxy the current user's settings choose for `url` (http or https), or
// nullopt for a direct connection. Linux: always nullopt, the environment's proxy
// variables are the setting and libcurl reads them. Windows: the settings WinHTTP
// reads for the current user, resolved as the system resolves them: automatic
// detection (WPAD) when it is on, then the auto-config script (PAC) when one is
// named, asked for the URL's origin; when neither is set, or neither answers within
// PROXY_RESOLUTION_WAIT, the manual proxy with its bypass list, else direct. Never
// throws.
std::optional<UserProxy> user_proxy(std::string_view url) noexcept;

}  // namespace talvero::platform
