// The security-log writer. Written on the start-up path, so it never fails the
// caller: every error costs the one entry and nothing else. Each entry is built
// whole and handed to the file in one write; the file is opened and closed per
// entry, so no handle outlives a call.
#include "update_verify/update_verify.h"

#include "log_text/log_text.h"
#include "log_text/redact.h"
#include "platform/system.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <system_error>

namespace update_verify {

namespace {

constexpr const char* LOG_FILE_NAME = "update_security.log";

// The log is UTF-8 text, so a message without a UTF-8 form is not written at all.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = talvero::log_text::utf8_sequence(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Local time of writing, cut to the whole second: YYYY-MM-DDTHH:MM:SS.
std::string local_timestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm local = talvero::platform::local_time(now);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    if (n == 0) throw std::runtime_error("timestamp does not fit");
    return std::string(text, n);
}

// A character that could end a line or disguise one (escaped_in_logs: controls,
// format characters such as U+202E, the line and paragraph separators) is written
// as an escape, line feed as \n and carriage return as \r. A value from outside
// (an unsigned version text) can then never end an entry early, begin a forged
// one, or make one read as another: each entry is exactly one line, starting with
// its own timestamp. Tokens and e-mail addresses a value carries are redacted first.
void append_escaped(std::string& out, std::string_view msg) {
    const std::string text = talvero::log_text::redacted(msg);
    for (std::size_t i = 0; i < text.size();) {
        // A message was checked to be UTF-8, and redaction keeps it so.
        const std::size_t len = std::max<std::size_t>(1, talvero::log_text::utf8_sequence(text, i));
        talvero::log_text::append_log_char(out, std::string_view(text).substr(i, len));
        i += len;
    }
}

std::string entry_text(std::string_view msg, std::string_view line_end) {
    std::string entry = "[" + local_timestamp() + "] ";
    entry.reserve(entry.size() + msg.size() + line_end.size() + 8);
    append_escaped(entry, msg);
    entry += line_end;
    return entry;
}

void append_entry(const std::filesystem::path& data_dir, std::string_view msg) {
    if (!valid_utf8(msg)) return;
    const std::string entry = entry_text(msg, talvero::platform::text_line_end());

    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return;
    const std::filesystem::path file = data_dir / LOG_FILE_NAME;
    const auto size_before = std::filesystem::file_size(file, ec);
    const bool size_known = !ec;
    const bool was_absent = ec == std::errc::no_such_file_or_directory;

    bool written = false;
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        if (!out) return;
        out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
        out.close();
        written = !out.fail();
    }
    // A short write (a full disk) must not leave half an entry behind.
    if (written) return;
    if (size_known) {
        std::filesystem::resize_file(file, size_before, ec);
    } else if (was_absent) {
        std::filesystem::remove(file, ec);
    }
}

}  // namespace

void log_security(const std::filesystem::path& data_dir, std::string_view msg) noexcept {
    try {
        append_entry(data_dir, msg);
    } catch (...) {
        // Best effort by contract: the entry is lost, the caller goes on.
    }
}

}  // namespace update_verify
