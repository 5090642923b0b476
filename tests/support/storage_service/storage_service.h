// Test fixture: the real local storage service as a child process.
//
//   talvero::test::StorageService svc;               // http, fresh temporary bucket
//   svc.put("talvero-user/version.json", "{...}");   // an object is a file under root()
//   talvero::set_deployment(svc.deployment());       // the launcher now talks to it
//   auto headers = {{"Authorization", "Bearer " + svc.id_token()}};
//   svc.set_fault({.target = "talvero-user/version.json", .status = 503});
//   svc.requests(); svc.connections(); svc.clear_log();
//
// The constructor starts the service on a free port of 127.0.0.1 and returns once
// it listens; the destructor stops it and removes the temporary folder. Control
// calls throw std::runtime_error when the service refuses them.
#pragma once

#include "common/deployment.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::test {

namespace detail {
struct ServiceProcess;
}

// How the service answers requests for one target: an object name, "list:<prefix>"
// (listings of exactly that prefix) or "*" (every request without a fault of its own).
struct Fault {
    std::string target{};
    int status = 0;             // answer with this status instead (no bearer check)
    std::string body{};         // with status; empty: the service's JSON error body
    std::int64_t delay_ms = 0;  // wait this long before answering
    std::optional<std::uint64_t> stall_after{};  // send this many body bytes, then hang
    std::int64_t stall_ms = 120000;              //   for this long, then close
    std::optional<std::uint64_t> cut_after{};    // send this many body bytes, then close
    std::optional<std::string>
        content_length{};          // announce this Content-Length (digits or any text)
    std::optional<bool> gzip{};    // gzip-code this body (when the client accepts it)
    int after = 0;                 // let this many matching requests through first
    int times = 0;                 // then hold for this many of them (0: every one)
    bool ignore_range = false;     // answer a Range request with 200 and the whole object
    std::int64_t range_shift = 0;  // answer it with a 206 starting this many bytes off
};

struct LoggedRequest {
    std::string method;
    std::string target;      // path and query as sent
    std::string connection;  // one value per TCP connection
    std::int64_t time_ms = 0;
    std::string auth;  // "ok", "missing" or "invalid"
    std::string uid;   // of an accepted token
    std::int64_t token_iat = 0;
    std::string range;             // the Range header sent, "" when none
    int status = 0;                // of the reply, once it went out
    std::uint64_t bytes_sent = 0;  // body bytes the service wrote for it
};

// The object a logged request's target names, decoded ("talvero-user/app/a.py"),
// "list:<prefix>" for a listing, or the target itself for anything else.
std::string requested_name(const std::string& target);

class StorageService {
public:
    struct Options {
        bool https = false;            // TLS with a CA made at start (ca_file())
        std::filesystem::path root{};  // empty: a fresh temporary folder
        std::string project_id = "demo-talvero";
        std::string bucket{};                   // empty: <project id>.firebasestorage.app
        std::vector<std::string> cert_names{};  // https: empty means 127.0.0.1 and localhost
        bool gzip = false;                      // gzip-code every body from the start
        bool blackhole = false;                 // accept connections, never answer
    };

    StorageService();
    explicit StorageService(Options options);
    ~StorageService();
    StorageService(const StorageService&) = delete;
    StorageService& operator=(const StorageService&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // http(s)://127.0.0.1:PORT, no trailing /
    const std::string& bucket() const { return bucket_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }  // empty for http

    // base_url()/v0/b/<bucket>/o/<name with / as %2F>?alt=media
    std::string object_url(std::string_view name) const;

    // base with storage_url, storage_bucket and ca_bundle pointed at this service.
    Deployment deployment(Deployment base = Deployment::compiled()) const;

    // An unsigned ID token of the project, as the local identity service issues them.
    std::string id_token(std::string_view uid = "test-user",
                         std::chrono::seconds valid_for = std::chrono::hours(1)) const;

    // Writes an object (the file root()/name, parents made as needed).
    void put(std::string_view name, std::string_view bytes) const;

    void set_fault(const Fault& fault);
    void clear_faults();
    void set_page_size(std::size_t items);
    void set_gzip(bool enabled);
    void deny(const std::vector<std::string>& prefixes);  // 403 for names under them
    void reset();                                         // faults, settings and log

    std::vector<LoggedRequest> requests();
    std::size_t connections();  // distinct connections in the log
    void clear_log();

private:
    void stop();
    void control(const std::string& method, const std::string& path, const std::string& json);
    std::string control_get(const std::string& path);

    Options options_;
    std::filesystem::path temp_;
    std::filesystem::path root_;
    std::filesystem::path ca_file_;
    std::string bucket_;
    std::unique_ptr<detail::ServiceProcess> process_;
    int port_ = 0;
};

}  // namespace talvero::test
