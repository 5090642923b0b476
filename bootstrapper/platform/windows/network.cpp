// Windows: the ROOT certificate store as PEM, and the per-user proxy setting that
// WinHTTP reads for the current user (the one the system's settings page shows),
// its automatic part resolved by WinHTTP itself.
#include "platform/network.h"

#include "platform/windows/utf.h"
#include "platform/windows/windows_api.h"

#include <wincrypt.h>
#include <winhttp.h>

#include <cctype>
#include <condition_variable>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talvero::platform {

namespace {

struct GlobalText {
    wchar_t* p = nullptr;
    GlobalText() = default;
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    ~GlobalText() {
        if (p) GlobalFree(p);
    }
};

std::wstring trimmed(std::wstring_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::iswspace(s[a])) ++a;
    while (b > a && std::iswspace(s[b - 1])) --b;
    return std::wstring(s.substr(a, b - a));
}

std::vector<std::wstring> split(std::wstring_view s, std::wstring_view separators) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t end = s.find_first_of(separators, start);
        const std::wstring part =
            trimmed(s.substr(start, end == std::wstring_view::npos ? s.npos : end - start));
        if (!part.empty()) parts.push_back(part);
        if (end == std::wstring_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// "host:port" for every scheme, or "http=host:port;https=host:port" per scheme.
std::wstring proxy_for(std::wstring_view setting, std::wstring_view scheme) {
    std::wstring any;
    for (const std::wstring& entry : split(setting, L"; ")) {
        const std::size_t eq = entry.find(L'=');
        if (eq == std::wstring::npos) {
            if (any.empty()) any = entry;
            continue;
        }
        if (_wcsicmp(entry.substr(0, eq).c_str(), std::wstring(scheme).c_str()) == 0)
            return entry.substr(eq + 1);
    }
    return any;
}

// WinHTTP's bypass list ("*.corp; intranet; <local>") in libcurl's form: a
// leading "*." becomes ".", and "<local>" (names without a dot), which libcurl
// cannot express, is left out.
std::string curl_no_proxy(std::wstring_view bypass) {
    std::string out;
    for (std::wstring entry : split(bypass, L"; ")) {
        if (_wcsicmp(entry.c_str(), L"<local>") == 0) continue;
        if (entry.rfind(L"*.", 0) == 0) entry = entry.substr(1);
        if (!out.empty()) out += ',';
        out += win::to_utf8(entry);
    }
    return out;
}

// The current user's connection settings, as WinHTTP reads them.
struct UserSettings {
    bool auto_detect = false;
    std::wstring script_url;  // the auto-config script's address, empty for none
    std::wstring proxy;       // the manual proxy, empty for none
    std::wstring bypass;

    std::wstring automatic_key() const { return (auto_detect ? L"detect|" : L"|") + script_url; }
};

std::optional<UserSettings> current_user_settings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    GlobalText auto_url, proxy, bypass;
    auto_url.p = config.lpszAutoConfigUrl;
    proxy.p = config.lpszProxy;
    bypass.p = config.lpszProxyBypass;
    UserSettings out;
    out.auto_detect = config.fAutoDetect != FALSE;
    if (auto_url.p) out.script_url = trimmed(auto_url.p);
    if (proxy.p) out.proxy = trimmed(proxy.p);
    if (bypass.p) out.bypass = bypass.p;
    return out;
}

// "scheme://host[:port]/" of an http or https URL, the scheme in lower case: what
// the automatic setting is asked for, so that its answer holds for the origin (no
// path or query of the launcher's reaches the script). Empty for another URL.
std::wstring origin_of(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return {};
    const std::size_t start = colon + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string_view authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    return win::to_utf16(scheme + "://" + std::string(authority) + "/");
}

struct InternetHandle {
    HINTERNET h = nullptr;
    InternetHandle() = default;
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() {
        if (h) WinHttpCloseHandle(h);
    }
};

// What the automatic setting answered: nullopt when it gave no answer, an empty
// text for a direct connection, else the proxy list WinHTTP returned.
using AutomaticAnswer = std::optional<std::wstring>;

// Asks WinHTTP, detection first and then the script, as the system orders them
// (one call may not carry both). Blocks for as long as WinHTTP takes.
AutomaticAnswer resolve_automatically(const std::wstring& origin, const UserSettings& settings) {
    InternetHandle session;
    session.h = WinHttpOpen(L"Talvero", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.h) return std::nullopt;
    const int limit_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(PROXY_RESOLUTION_WAIT).count());
    WinHttpSetTimeouts(session.h, limit_ms, limit_ms, limit_ms, limit_ms);

    std::vector<WINHTTP_AUTOPROXY_OPTIONS> attempts;
    if (settings.auto_detect) {
        WINHTTP_AUTOPROXY_OPTIONS detect{};
        detect.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        detect.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        detect.fAutoLogonIfChallenged = TRUE;
        attempts.push_back(detect);
    }
    if (!settings.script_url.empty()) {
        WINHTTP_AUTOPROXY_OPTIONS script{};
        script.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        script.lpszAutoConfigUrl = settings.script_url.c_str();
        script.fAutoLogonIfChallenged = TRUE;
        attempts.push_back(script);
    }
    for (WINHTTP_AUTOPROXY_OPTIONS& options : attempts) {
        WINHTTP_PROXY_INFO info{};
        if (!WinHttpGetProxyForUrl(session.h, origin.c_str(), &options, &info)) continue;
        GlobalText proxy, bypass;
        proxy.p = info.lpszProxy;
        bypass.p = info.lpszProxyBypass;
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy.p && *proxy.p)
            return std::wstring(proxy.p);
        return std::wstring();
    }
    return std::nullopt;
}

// One automatic resolution, shared between the thread that runs it and the caller
// that waits for it, so a caller that stops waiting leaves nothing dangling.
struct Resolution {
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    AutomaticAnswer answer;
};

// resolve_automatically on a thread of its own, waited for at most
// PROXY_RESOLUTION_WAIT: WinHTTP's own time-outs do not bound every step (a name
// lookup, a script that arrives a byte at a time). A resolution still running
// when the wait ends is left to finish on its own, its answer dropped.
AutomaticAnswer resolve_within_wait(const std::wstring& origin, const UserSettings& settings) {
    auto shared = std::make_shared<Resolution>();
    std::thread([shared, origin, settings] {
        AutomaticAnswer answer;
        try {
            answer = resolve_automatically(origin, settings);
        } catch (const std::exception&) {
        }
        std::lock_guard lock(shared->m);
        shared->answer = std::move(answer);
        shared->done = true;
        shared->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->m);
    if (!shared->done_cv.wait_for(lock, PROXY_RESOLUTION_WAIT, [&] { return shared->done; }))
        return std::nullopt;
    return shared->answer;
}

// Automatic answers by setting and origin, each kept PROXY_ANSWER_LIFETIME, at
// most MAX_KEPT_ANSWERS of them. A resolution that ran out of time also stops the
// others under the same setting from waiting again for that lifetime.
constexpr std::size_t MAX_KEPT_ANSWERS = 64;

struct KeptAnswer {
    std::chrono::steady_clock::time_point until;
    AutomaticAnswer answer;
};

class AutomaticAnswers {
public:
    AutomaticAnswer get(const std::wstring& origin, const UserSettings& settings) {
        std::lock_guard lock(m_);
        const auto now = std::chrono::steady_clock::now();
        const std::wstring setting = settings.automatic_key();
        if (auto late = unanswered_.find(setting); late != unanswered_.end()) {
            if (late->second > now) return std::nullopt;
            unanswered_.erase(late);
        }
        const std::wstring key = setting + L"|" + origin;
        if (auto kept = kept_.find(key); kept != kept_.end()) {
            if (kept->second.until > now) return kept->second.answer;
            kept_.erase(kept);
        }
        const auto started = std::chrono::steady_clock::now();
        AutomaticAnswer answer = resolve_within_wait(origin, settings);
        const auto finished = std::chrono::steady_clock::now();
        if (!answer && finished - started >= PROXY_RESOLUTION_WAIT) {
            unanswered_[setting] = finished + PROXY_ANSWER_LIFETIME;
        }
        if (kept_.size() >= MAX_KEPT_ANSWERS) kept_.clear();
        kept_[key] = KeptAnswer{finished + PROXY_ANSWER_LIFETIME, answer};
        return answer;
    }

private:
    std::mutex m_;
    std::map<std::wstring, KeptAnswer> kept_;
    std::map<std::wstring, std::chrono::steady_clock::time_point> unanswered_;
};

AutomaticAnswers& automatic_answers() {
    static AutomaticAnswers* answers = new AutomaticAnswers();  // outlives detached resolutions
    return *answers;
}

std::wstring with_scheme(std::wstring host_port) {
    // The setting names a host and port; the proxy itself is spoken to in http.
    if (host_port.find(L"://") == std::wstring::npos) host_port = L"http://" + host_port;
    return host_port;
}

}  // namespace

std::string system_root_certificates_pem() {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return {};
    std::string pem;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        DWORD n = 0;
        if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded,
                                  CRYPT_STRING_BASE64HEADER, nullptr, &n)) {
            continue;
        }
        std::string text(n, '\0');
        if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded,
                                  CRYPT_STRING_BASE64HEADER, text.data(), &n)) {
            continue;
        }
        text.resize(n);
        pem += text;
    }
    CertCloseStore(store, 0);
    return pem;
}

std::optional<UserProxy> user_proxy(std::string_view url) noexcept {
    try {
        const std::wstring origin = origin_of(url);
        if (origin.empty()) return std::nullopt;
        const std::optional<UserSettings> settings = current_user_settings();
        if (!settings) return std::nullopt;
        const std::wstring scheme = origin.substr(0, origin.find(L':'));

        if (settings->auto_detect || !settings->script_url.empty()) {
            if (const AutomaticAnswer answer = automatic_answers().get(origin, *settings)) {
                if (answer->empty()) return std::nullopt;
                // The script's answer holds for this origin: no bypass list.
                const std::wstring chosen = proxy_for(*answer, scheme);
                if (chosen.empty()) return std::nullopt;
                return UserProxy{win::to_utf8(with_scheme(chosen)), {}};
            }
        }

        if (settings->proxy.empty()) return std::nullopt;
        const std::wstring chosen = proxy_for(settings->proxy, scheme);
        if (chosen.empty()) return std::nullopt;
        UserProxy out;
        out.proxy = win::to_utf8(with_scheme(chosen));
        out.no_proxy = curl_no_proxy(settings->bypass);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace talvero::platform
