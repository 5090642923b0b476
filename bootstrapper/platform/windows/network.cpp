// Windows: the ROOT certificate store as PEM, and the per-user proxy setting that
// WinHTTP reads for the current user (the one the system's settings page shows).
#include "platform/network.h"

#include "platform/windows/utf.h"
#include "platform/windows/windows_api.h"

#include <wincrypt.h>
#include <winhttp.h>

#include <cwctype>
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

std::optional<UserProxy> user_proxy(std::string_view scheme) noexcept {
    try {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
        GlobalText auto_url, proxy, bypass;
        auto_url.p = config.lpszAutoConfigUrl;
        proxy.p = config.lpszProxy;
        bypass.p = config.lpszProxyBypass;
        if (!proxy.p || !*proxy.p) return std::nullopt;
        std::wstring chosen = proxy_for(proxy.p, win::to_utf16(scheme));
        if (chosen.empty()) return std::nullopt;
        // The setting names a host and port; the proxy itself is spoken to in http.
        if (chosen.find(L"://") == std::wstring::npos) chosen = L"http://" + chosen;
        UserProxy out;
        out.proxy = win::to_utf8(chosen);
        if (bypass.p) out.no_proxy = curl_no_proxy(bypass.p);
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace talvero::platform
