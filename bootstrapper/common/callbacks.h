// How a long step tells its caller how far it has come.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace talvero {

// (done, total) byte counts; total is the announced Content-Length or 0.
using ProgressCb = std::function<void(std::int64_t done, std::int64_t total)>;
// A line for the user, such as "Getting the latest improvements…".
using StatusCb = std::function<void(const std::string& text)>;

// Shows `text` where a caller asked for status lines; a step run without one says nothing.
inline void report_status(const StatusCb& status_cb, const std::string& text) {
    if (status_cb) status_cb(text);
}

}  // namespace talvero
