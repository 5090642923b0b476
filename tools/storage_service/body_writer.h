// Writes a reply body from a file or a text, as the faults shape it: gzip-coded,
// announced with another Content-Length, cut short after N bytes or stalled after
// N bytes. Bytes are read and sent in blocks of at most 64 KiB, so a body of any
// size streams with bounded memory.
#pragma once

#include "control.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace httplib {
struct Response;
}

namespace storage_service {

struct BodyShape {
    bool gzip = false;
    std::optional<std::uint64_t> stall_after;
    std::int64_t stall_ms = 0;
    std::optional<std::uint64_t> cut_after;
    std::optional<std::string> content_length;
    // Body bytes written to the connection, added up in the request's log entry.
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent;
};

// Set when the service stops, so a stalled reply lets go of its thread.
extern std::atomic<bool> g_stopping;

// The file's bytes from `from` on (a ranged reply's).
void send_file(httplib::Response& res, const std::filesystem::path& file,
               const std::string& content_type, const BodyShape& shape, std::uint64_t from = 0);
void send_text(httplib::Response& res, std::string text, const std::string& content_type,
               const BodyShape& shape);

}  // namespace storage_service
