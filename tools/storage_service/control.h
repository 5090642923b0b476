// What tests can change and read through /_control/: faults per target, the page
// size, gzip, the 403 prefixes, and the request log. One lock guards it all; every
// method is safe to call from any server thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace storage_service {

// A fault applies to one target: an object name, "list:<prefix>" for listings of
// exactly that prefix, or "*" for any request without a fault of its own.
struct Fault {
    int status = 0;                             // reply with this status (0: normal reply)
    std::string body;                           // with status; empty: the service's error body
    std::int64_t delay_ms = 0;                  // wait before the reply
    std::optional<std::uint64_t> stall_after;   // send this many body bytes, then hang
    std::int64_t stall_ms = 120000;             // how long a stall holds the connection
    std::optional<std::uint64_t> cut_after;     // send this many body bytes, then close
    std::optional<std::string> content_length;  // announce this instead of the real length
    std::optional<bool> gzip;                   // overrides the global gzip setting
    bool ignore_range = false;                  // answer a Range request with the whole body
    std::int64_t range_shift = 0;               // a 206 that starts this many bytes off
    int after = 0;                              // matching requests let through first
    int times = 0;                              // then applies to this many (0: every one)

    static Fault from_json(const nlohmann::json& j);  // throws on a malformed member
};

struct LoggedRequest {
    std::string method;
    std::string target;      // path and query as received
    std::string connection;  // client address:port, one per TCP connection
    std::int64_t time_ms;    // system clock, ms since the epoch
    std::string auth;        // "ok", "missing" or "invalid"
    std::string uid;         // sub of an accepted token
    std::int64_t token_iat;  // iat of an accepted token, else 0
    std::string range;       // the Range header, "" when none
    // Filled in as the reply goes out: its status and the body bytes written to the
    // connection, shared with the writer of the body.
    std::shared_ptr<std::atomic<int>> status = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

class Control {
public:
    // The fault for this request, counting it; std::nullopt when none applies.
    std::optional<Fault> fault_for(const std::string& target);
    void set_fault(const std::string& target, Fault fault);
    void clear_faults();

    std::size_t page_size() const;
    bool gzip() const;
    bool denied(const std::string& name_or_prefix) const;
    // Applies the members present: page_size, gzip, deny (array of prefixes).
    void apply_settings(const nlohmann::json& settings);

    void log(LoggedRequest entry);
    nlohmann::json log_json() const;
    void clear_log();

    void reset();

private:
    struct Armed {
        Fault fault;
        int seen = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Armed> faults_;
    std::size_t page_size_ = 1000;
    bool gzip_ = false;
    std::vector<std::string> deny_;
    std::vector<LoggedRequest> log_;
};

}  // namespace storage_service
