/*
 * Runs a storage service as a separate process for tests and gives them what they need to reach
 * and steer it. The constructor lays out a temporary folder, starts the process and learns its
 * port from the first line of output; every URL and control request afterwards is built from that
 * port. Objects are placed straight in the bucket folder on disk, while faults, settings and the
 * request log go through HTTP requests under /_control. Stopping ends the process first and then
 * removes the temporary folder.
 */
#include "storage_service.h"

#include "storage_service_os.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <stdexcept>

namespace talvero::test {

namespace {

// Packs the bytes into a bit accumulator and emits a character for every six bits, without '='
// padding. The single byte "M" (0x4D) gives index 19, 'T', then its last two bits shifted left by
// four give index 16, 'Q': "TQ".
std::string base64url(std::string_view in) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        // At most five bits wait here from the previous byte, so 13 bits matter at most; older
        // ones may fall off the top of acc unnoticed.
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += A[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += A[(acc << (6 - bits)) & 0x3F];
    return out;
}

}  // namespace

StorageService::StorageService() : StorageService(Options{}) {}

StorageService::StorageService(Options options) : options_(std::move(options)) {
    const std::string binary = TALVERO_STORAGE_SERVICE_BIN;
    if (binary.empty())
        throw std::runtime_error("the storage service was not built (TALVERO_BUILD_TOOLS=OFF)");

    // The default bucket folder, and the CA file with https, lie inside temp_. A root given in the
    // options is created if needed, but stop() removes only temp_.
    temp_ = make_temp_folder("talvero-storage-");
    root_ = options_.root.empty() ? temp_ / "bucket" : options_.root;
    std::filesystem::create_directories(root_);
    bucket_ =
        options_.bucket.empty() ? options_.project_id + ".firebasestorage.app" : options_.bucket;

    // Port 0 lets the system pick a free port, so services of several tests can run side by side;
    // the real number comes back in the first output line.
    std::vector<std::string> args{"--root",       root_.string(),      "--bucket", bucket_,
                                  "--project-id", options_.project_id, "--port",   "0"};
    if (options_.https) {
        ca_file_ = temp_ / "ca.pem";
        args.insert(args.end(), {"--https", "--ca-out", ca_file_.string()});
        if (!options_.cert_names.empty()) {
            // The names travel as one argument joined by commas: "a" and "b" become "a,b".
            std::string names;
            for (const auto& n : options_.cert_names) names += (names.empty() ? "" : ",") + n;
            args.insert(args.end(), {"--cert-names", names});
        }
    }
    if (options_.gzip) args.push_back("--gzip");
    if (options_.blackhole) args.push_back("--blackhole");

    try {
        std::string line;
        process_ = detail::start_storage_service(binary, args, line);
        constexpr std::string_view prefix = "listening 127.0.0.1:";
        if (!line.starts_with(prefix)) throw std::runtime_error("unexpected first line: " + line);
        port_ = std::stoi(line.substr(prefix.size()));
    } catch (...) {
        // A constructor that throws gets no destructor call, so the process and the folder have to
        // be released here before the exception goes on.
        stop();
        throw;
    }
}

StorageService::~StorageService() {
    stop();
}

void StorageService::stop() {
    // The process goes first so that it no longer uses the folder while that is being removed.
    // Clearing temp_ afterwards makes a second call do nothing, which lets the destructor follow
    // an explicit stop().
    process_.reset();
    if (!temp_.empty()) {
        detail::remove_service_folder(temp_);
        temp_.clear();
    }
}

std::string StorageService::base_url() const {
    return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// A '/' in the object name must be escaped, or it would read as a path separator: "a/b" becomes
// "a%2Fb" after "/o/". All other characters are passed on unchanged.
std::string StorageService::object_url(std::string_view name) const {
    std::string escaped;
    for (char c : name) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    return base_url() + "/v0/b/" + bucket_ + "/o/" + escaped + "?alt=media";
}

// Replaces only the three storage fields and keeps the rest of base. Without https the CA path is
// empty.
Deployment StorageService::deployment(Deployment base) const {
    base.storage_url = base_url();
    base.storage_bucket = bucket_;
    base.ca_bundle = ca_file_.string();
    return base;
}

// Builds an unsigned token: header and payload in base64url, then a dot with an empty signature
// after it. A negative valid_for gives a token that has already expired: at time 1000, -60 seconds
// sets exp to 940.
std::string StorageService::id_token(std::string_view uid, std::chrono::seconds valid_for) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    nlohmann::ordered_json payload{{"iss", "https://securetoken.google.com/" + options_.project_id},
                                   {"aud", options_.project_id},
                                   {"auth_time", now},
                                   {"user_id", uid},
                                   {"sub", uid},
                                   {"iat", now},
                                   {"exp", now + valid_for.count()}};
    return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload.dump()) + ".";
}

// Writes the object directly under root_, without a request to the service. Slashes in the name
// become folders, and an existing file is replaced.
void StorageService::put(std::string_view name, std::string_view bytes) const {
    const auto file = root_ / std::filesystem::path(std::string(name));
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Writes are buffered, so a full disk may show only at the flush; checking before it could
    // miss the failure.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

void StorageService::control(const std::string& method, const std::string& path,
                             const std::string& json) {
    const auto res = detail::http_request(base_url(), ca_file_, method, path, json);
    // A missing reply and any status but 200 both throw, so a test cannot go on with a setting
    // that was not applied.
    if (!res || res->status != 200) {
        throw std::runtime_error("storage service control " + method + " " + path + " failed" +
                                 (res ? ": " + std::to_string(res->status) + " " + res->body : ""));
    }
}

std::string StorageService::control_get(const std::string& path) {
    const auto res = detail::http_request(base_url(), ca_file_, "GET", path, "");
    if (!res || res->status != 200)
        throw std::runtime_error("storage service control GET " + path + " failed");
    return res->body;
}

void StorageService::set_fault(const Fault& f) {
    // These three keys are always sent. Numbers tested for truth below are left out at zero,
    // whereas the dereferenced ones are left out only when unset, so a cut_after of 0 is still
    // sent.
    nlohmann::json j{{"target", f.target}, {"after", f.after}, {"stall_ms", f.stall_ms}};
    if (f.status) j["status"] = f.status;
    if (!f.body.empty()) j["body"] = f.body;
    if (f.delay_ms) j["delay_ms"] = f.delay_ms;
    if (f.stall_after) j["stall_after"] = *f.stall_after;
    if (f.cut_after) j["cut_after"] = *f.cut_after;
    if (f.content_length) j["content_length"] = *f.content_length;
    if (f.gzip) j["gzip"] = *f.gzip;
    if (f.times) j["times"] = f.times;
    if (f.ignore_range) j["ignore_range"] = true;
    if (f.range_shift) j["range_shift"] = f.range_shift;
    control("POST", "/_control/fault", j.dump());
}

void StorageService::clear_faults() {
    control("DELETE", "/_control/faults", "");
}

void StorageService::set_page_size(std::size_t items) {
    control("POST", "/_control/settings", nlohmann::json{{"page_size", items}}.dump());
}

void StorageService::set_gzip(bool enabled) {
    control("POST", "/_control/settings", nlohmann::json{{"gzip", enabled}}.dump());
}

void StorageService::deny(const std::vector<std::string>& prefixes) {
    control("POST", "/_control/settings", nlohmann::json{{"deny", prefixes}}.dump());
}

void StorageService::reset() {
    control("POST", "/_control/reset", "{}");
}

std::vector<LoggedRequest> StorageService::requests() {
    // at() throws when a key is missing, so a log entry of another shape fails the test instead of
    // yielding default values.
    const auto j = nlohmann::json::parse(control_get("/_control/log"));
    std::vector<LoggedRequest> out;
    for (const auto& e : j.at("requests")) {
        out.push_back(LoggedRequest{e.at("method"), e.at("target"), e.at("connection"),
                                    e.at("time_ms"), e.at("auth"), e.at("uid"), e.at("token_iat"),
                                    e.at("range"), e.at("status"), e.at("bytes_sent")});
    }
    return out;
}

std::size_t StorageService::connections() {
    // Counts distinct connection ids in the log: three requests over "1", "1" and "2" give 2.
    // Clearing the log therefore restarts this count too.
    std::set<std::string> ids;
    for (const auto& r : requests()) ids.insert(r.connection);
    return ids.size();
}

void StorageService::clear_log() {
    control("DELETE", "/_control/log", "");
}

// Turns a logged target back into a name. ".../o/a%2Fb?alt=media" gives "a/b", a listing with
// "prefix=dir%2F&" gives "list:dir/", and a target with neither comes back as it is.
std::string requested_name(const std::string& target) {
    const auto decode = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A '%' without two characters after it is copied literally.
            if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    // Up to the next `end`, or the rest.
    const auto until = [&](std::size_t from, char end) {
        const auto stop = target.find(end, from);
        return std::string_view(target).substr(
            from, stop == std::string::npos ? std::string::npos : stop - from);
    };
    // The object form is tried first, so a target holding both "/o/" and "prefix=" counts as an
    // object request.
    if (const auto o = target.find("/o/"); o != std::string::npos) return decode(until(o + 3, '?'));
    if (const auto p = target.find("prefix="); p != std::string::npos) {
        return "list:" + decode(until(p + 7, '&'));
    }
    return target;
}

}  // namespace talvero::test
