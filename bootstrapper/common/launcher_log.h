// The launcher log: launcher.log in DATA_DIR, one line per event of each run, the
// file a user sends to support when a start goes wrong.
//
// A line is "[YYYY-MM-DDTHH:MM:SS.mmm] " + the event + the platform's line end. The
// event is UTF-8 (a byte that is not becomes U+FFFD), with anything shaped like a
// token or an e-mail address redacted (log_text::redacted), the characters that
// could break or disguise a line escaped (escape_control_chars), cut to
// MAX_EVENT_BYTES. No secret reaches it: callers pass URLs through url_for_log and
// addresses through email_for_log, and never a password, a token or a request
// body; redaction catches what a server's text carries.
//
// Writing never throws and never fails the caller: a line that cannot be written is
// lost, and the file is tried again at most once a second. When a line would take
// the file past MAX_LOG_BYTES, the file becomes launcher.log.1 (replacing an older
// one) and a new one begins, so the two together stay within twice the limit.
// The file is created readable by the user only and is held open between lines.
// Any thread may log; lines are written whole and in the order they were logged.
// With TALVERO_LOG_STDERR=1 in the environment every line also goes to stderr.
#pragma once

#include "common/layout.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvero::launcher_log {

inline constexpr const char* LOG_FILE_NAME = "launcher.log";
inline constexpr const char* OLD_LOG_FILE_NAME = "launcher.log.1";
inline constexpr std::uint64_t MAX_LOG_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_EVENT_BYTES = 4096;

// Lines go to data_dir/launcher.log from now on (the folder is created when
// missing). Before the first call, and after one with an empty path, they go
// nowhere but stderr.
void open(const std::filesystem::path& data_dir) noexcept;

// open(layout.data_dir), then the start line: launcher version, OS version, the
// install and data folders. DATA_DIR is not made at start: while it is missing the
// start line waits in memory for the next event, which creates the folder.
void start(const InstallLayout& layout) noexcept;

// From now on a crash of the process (an exception nothing catches, or one that
// leaves a noexcept function) ends with the line "crash: terminated by <what was
// thrown>; stack: <call_stack_text>", in the log and on stderr, before the abort.
void record_crashes() noexcept;

// The last line of a run: "exit <status>". A run whose start line is still
// waiting leaves no file.
void finish(int status) noexcept;

// Appends one event.
void event(std::string_view text) noexcept;

// One exchange with a server: "GET <url> -> 200, 1234 B, 12 ms", or the transport
// failure in place of the status when there was one. bytes: body bytes received.
void request(std::string_view method, std::string_view url, long status, std::uint64_t bytes,
             std::chrono::steady_clock::duration took, std::string_view failure = {}) noexcept;

// A step of a run: "step <name>: start" now; when it goes out of scope "step
// <name>: end, N ms", or "step <name>: failed, N ms" when an exception leaves it.
class Step {
public:
    explicit Step(std::string name) noexcept;
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step();

private:
    std::string name_;
    std::chrono::steady_clock::time_point started_;
    int exceptions_;
};

// A URL fit for the log: no user information, no fragment, and the value of every
// query parameter but alt, prefix, delimiter and maxResults replaced by "…", so an
// API key or a token in the query never reaches the file.
std::string url_for_log(std::string_view url);

// An e-mail address fit for the log: its domain and a short hash of the whole,
// "@example.com #1a2b3c4d". The hash is the first 8 hexadecimal digits of the
// SHA-256 of the address trimmed and in lower case, so support can match a ticket.
std::string email_for_log(std::string_view email);

// The escaping rule of one-line logs: every character of the general categories
// Cc, Cf, Zl and Zp (log_text::escaped_in_logs) escaped, LF as \n, CR as \r, any
// other as \uxxxx in lower-case hex (a surrogate pair beyond U+FFFF); everything
// else, a byte outside UTF-8 included, unchanged.
std::string escape_control_chars(std::string_view text);

}  // namespace talvero::launcher_log
