/*
 * Joins the system's roots and one extra CA file into a single PEM text. The system part is read
 * once per process; the extra file's size and time are checked on each call, and its text is read
 * again when they or the path differ from the cached ones. Callers share an immutable set, so one
 * already handed out outlives its replacement in the cache.
 */
#include "net/trust_store.h"

#include "net/curl_handles.h"
#include "net/http_client.h"
#include "platform/network.h"

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace talvero::net {

namespace {

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct SystemTrust {
    std::string pem;
    std::string dir;
};

// The CA file curl would use by default (built into libcurl) and its CA directory
// where it has one; without a CA file (Windows, where a bundle handed over replaces
// the system's store) the OS's root certificates.
SystemTrust system_trust() {
    EasyLease lease;
    char* path = nullptr;
    if (curl_easy_getinfo(lease.get(), CURLINFO_CAINFO, &path) != CURLE_OK || !path || !*path) {
        return {platform::system_root_certificates_pem(), {}};
    }
    SystemTrust trust{read_file(path), {}};
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAPATH came with 7.84.0
    char* dir = nullptr;
    std::error_code ec;
    // The directory only supplements a bundle that was read; with an empty pem it stays unset.
    if (!trust.pem.empty() && curl_easy_getinfo(lease.get(), CURLINFO_CAPATH, &dir) == CURLE_OK &&
        dir && *dir && std::filesystem::is_directory(dir, ec)) {
        trust.dir = dir;
    }
#endif
    return trust;
}

struct Cached {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime{};
    std::shared_ptr<const TrustSet> trust;
};

}  // namespace

std::shared_ptr<const TrustSet> trust_store_with(const std::string& extra_ca_file) {
    static std::mutex mutex;
    static const SystemTrust* system = nullptr;
    static Cached cached;

    std::error_code ec;
    const auto size = std::filesystem::file_size(extra_ca_file, ec);
    // Skipped after a failed size query, because a successful call here would clear ec and hide
    // that failure.
    const auto mtime = ec ? std::filesystem::file_time_type{}
                          : std::filesystem::last_write_time(extra_ca_file, ec);
    if (ec) {
        throw TransportError(
            TransportError::Kind::connect,
            "cannot read the trusted CA file " + extra_ca_file + ": " + ec.message());
    }

    std::lock_guard lock(mutex);
    if (cached.trust && cached.path == extra_ca_file && cached.size == size &&
        cached.mtime == mtime) {
        return cached.trust;
    }
    // Assigned only after system_trust returns, so if it throws, the next call tries again.
    if (!system) system = new SystemTrust(system_trust());
    const std::string extra = read_file(extra_ca_file);
    if (extra.empty()) {
        throw TransportError(TransportError::Kind::connect,
                             "cannot read the trusted CA file " + extra_ca_file);
    }
    auto trust = std::make_shared<TrustSet>();
    trust->pem = system->pem;
    // Without the newline the extra file's BEGIN line would run on from the last END line. A
    // 1000-byte bundle lacking it gives extra_begin 1001.
    if (!trust->pem.empty() && trust->pem.back() != '\n') trust->pem += '\n';
    trust->extra_begin = trust->pem.size();
    trust->pem += extra;
    trust->system_dir = system->dir;
    // Size and time were taken before the read, so a file changed in between mismatches on the
    // next call and is read again.
    cached = Cached{extra_ca_file, size, mtime, trust};
    return trust;
}

}  // namespace talvero::net
