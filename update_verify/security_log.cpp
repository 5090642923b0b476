// The security-log writer. Written on the start-up path, so it never fails the
// caller: every error costs the one entry and nothing else. Each entry is built
// whole and handed to the file in one write; the file is opened and closed per
// entry, so no handle outlives a call.
#include "update_verify/update_verify.h"

#include "platform/platform.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <system_error>

namespace update_verify {

namespace {

constexpr const char* LOG_FILE_NAME = "update_security.log";

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF. The log is
// UTF-8 text, so a message without a UTF-8 form is not written at all.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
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

// A control character in a message (C0, DEL, C1) is written as an escape: line feed
// as \n, carriage return as \r, every other one as \u00xx. A value from outside
// (an unsigned version text) can then never end an entry early or begin a forged
// one: each entry is exactly one line, starting with its own timestamp.
void append_escaped(std::string& out, std::string_view msg) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < msg.size(); ++i) {
        const auto b = static_cast<unsigned char>(msg[i]);
        unsigned control = 0x100;  // none
        if (b < 0x20 || b == 0x7F) {
            control = b;
        } else if (b == 0xC2 && i + 1 < msg.size() &&
                   static_cast<unsigned char>(msg[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(msg[i + 1]) <= 0x9F) {
            control = static_cast<unsigned char>(msg[++i]);  // U+0080..U+009F
        }
        if (control == 0x100) {
            out += msg[i];
        } else if (control == '\n') {
            out += "\\n";
        } else if (control == '\r') {
            out += "\\r";
        } else {
            out += "\\u00";
            out += HEX[control >> 4];
            out += HEX[control & 0xF];
        }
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
