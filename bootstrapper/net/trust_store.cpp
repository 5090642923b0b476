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

// The CA file curl would use by default (built into libcurl); without one (Windows,
// where a bundle handed over replaces the system's store) the OS's root certificates.
std::string system_bundle() {
    EasyLease lease;
    char* path = nullptr;
    if (curl_easy_getinfo(lease.get(), CURLINFO_CAINFO, &path) != CURLE_OK || !path || !*path) {
        return platform::system_root_certificates_pem();
    }
    return read_file(path);
}

struct Cached {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime{};
    std::shared_ptr<const std::string> pem;
};

}  // namespace

std::shared_ptr<const std::string> trust_store_with(const std::string& extra_ca_file) {
    static std::mutex mutex;
    static const std::string* system = nullptr;
    static Cached cached;

    std::error_code ec;
    const auto size = std::filesystem::file_size(extra_ca_file, ec);
    const auto mtime = ec ? std::filesystem::file_time_type{}
                          : std::filesystem::last_write_time(extra_ca_file, ec);
    if (ec) {
        throw TransportError(
            TransportError::Kind::connect,
            "cannot read the trusted CA file " + extra_ca_file + ": " + ec.message());
    }

    std::lock_guard lock(mutex);
    if (cached.pem && cached.path == extra_ca_file && cached.size == size &&
        cached.mtime == mtime) {
        return cached.pem;
    }
    if (!system) system = new std::string(system_bundle());
    const std::string extra = read_file(extra_ca_file);
    if (extra.empty()) {
        throw TransportError(TransportError::Kind::connect,
                             "cannot read the trusted CA file " + extra_ca_file);
    }
    auto pem = std::make_shared<std::string>(*system);
    if (!pem->empty() && pem->back() != '\n') *pem += '\n';
    *pem += extra;
    cached = Cached{extra_ca_file, size, mtime, pem};
    return pem;
}

}  // namespace talvero::net
