// The launcher log writer. One process-wide sink under one lock: the line is built
// before the lock is taken, so the lock covers only the size check, a rotation now
// and then, and one write to the system. Nothing is buffered in the process, so a
// line logged before the process ends is in the file.
#include "common/launcher_log.h"

#include "common/own_version.h"
#include "log_text/log_text.h"
#include "log_text/redact.h"
#include "platform/call_stack.h"
#include "platform/file_ops.h"
#include "platform/path_text.h"
#include "platform/private_file.h"
#include "platform/system.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace talvero::launcher_log {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto RETRY_AFTER = std::chrono::seconds(1);
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";     // …

// The event as it goes into a line: secrets redacted, valid UTF-8, the characters
// of escaped_in_logs escaped, at most MAX_EVENT_BYTES (cut between characters,
// marked with an ellipsis). Redaction comes first, so that a cut never leaves a
// token's beginning behind unrecognised.
std::string event_text(std::string_view raw) {
    const std::string text = log_text::redacted(raw);
    std::string out;
    out.reserve(std::min(text.size(), MAX_EVENT_BYTES) + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = log_text::utf8_sequence(text, i);
        const std::size_t before = out.size();
        if (len == 0) {
            out += REPLACEMENT;
            ++i;
        } else {
            log_text::append_log_char(out, std::string_view(text).substr(i, len));
            i += len;
        }
        if (out.size() > MAX_EVENT_BYTES - ELLIPSIS.size()) {
            out.resize(before);
            out += ELLIPSIS;
            break;
        }
    }
    return out;
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    const std::tm local = platform::local_time(seconds);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    if (n == 0) return "0000-00-00T00:00:00.000";
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d",
                  static_cast<int>(millis < 0 ? millis + 1000 : millis));
    return std::string(text, n) + frac;
}

bool stderr_wanted() {
    const char* v = std::getenv("TALVERO_LOG_STDERR");
    return v != nullptr && std::string_view(v) == "1";
}

// The one sink of the process.
class Sink {
public:
    void open(const fs::path& data_dir) {
        std::lock_guard lock(mutex_);
        file_.reset();
        data_dir_ = data_dir;
        retry_at_.reset();
        held_.reset();
    }

    // DATA_DIR is not made at start: while it is missing, the start line waits
    // here for the next line, which creates it. A run that ends with no other
    // line leaves no file.
    void hold_start(const std::string& line) {
        std::lock_guard lock(mutex_);
        to_stderr(line);
        std::error_code ec;
        if (data_dir_.empty() || fs::is_directory(data_dir_, ec)) {
            append(line);
        } else {
            held_ = line;
        }
    }

    void write_exit(const std::string& line) {
        std::lock_guard lock(mutex_);
        to_stderr(line);
        if (held_) {
            held_.reset();
        } else {
            append(line);
        }
    }

    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        to_stderr(line);
        append_after_held(line);
    }

    // For the last line of a crashing process: never waits for the lock, which the
    // crashing thread itself may hold.
    void write_unless_busy(const std::string& line) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock.owns_lock()) append_after_held(line);
    }

private:
    // The line, after the start line when that still waits. Called under the lock.
    void append_after_held(const std::string& line) {
        if (held_) {
            const std::string both = *held_ + line;
            held_.reset();
            append(both);
        } else {
            append(line);
        }
    }

    void to_stderr(const std::string& line) {
        if (!to_stderr_) return;
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    void append(const std::string& line) {
        if (data_dir_.empty()) return;
        if (!file_ && !reopen()) return;
        try {
            if (size_ > 0 && size_ + line.size() > MAX_LOG_BYTES) rotate();
            if (file_) {
                file_->append(line);
                size_ += line.size();
            }
        } catch (const std::exception&) {
            // A short write (a full disk) must not leave half a line behind.
            std::error_code ec;
            if (file_) fs::resize_file(data_dir_ / LOG_FILE_NAME, size_, ec);
            file_.reset();
            retry_at_ = SteadyClock::now() + RETRY_AFTER;
        }
    }

    bool reopen() {
        if (retry_at_ && SteadyClock::now() < *retry_at_) return false;
        try {
            std::error_code ec;
            fs::create_directories(data_dir_, ec);
            file_ = std::make_unique<platform::PrivateAppendFile>(data_dir_ / LOG_FILE_NAME);
            size_ = file_->size();
            retry_at_.reset();
            return true;
        } catch (const std::exception&) {
            file_.reset();
            retry_at_ = SteadyClock::now() + RETRY_AFTER;
            return false;
        }
    }

    // The full file becomes the earlier one; a new one begins.
    void rotate() {
        file_.reset();
        const fs::path current = data_dir_ / LOG_FILE_NAME;
        const fs::path older = data_dir_ / OLD_LOG_FILE_NAME;
        try {
            platform::rename_path(current, older);  // replaces the earlier one
        } catch (const std::exception&) {
            // The full file stays (another program may hold it): lines are lost
            // until it can be renamed, rather than the bound.
            retry_at_ = SteadyClock::now() + RETRY_AFTER;
            return;
        }
        retry_at_.reset();
        reopen();
    }

    std::mutex mutex_;
    fs::path data_dir_;
    std::unique_ptr<platform::PrivateAppendFile> file_;
    std::uint64_t size_ = 0;
    std::optional<SteadyClock::time_point> retry_at_;
    std::optional<std::string> held_;
    const bool to_stderr_ = stderr_wanted();
};

std::string line_of(std::string_view text) {
    std::string line = "[" + timestamp() + "] " + event_text(text);
    line += platform::text_line_end();
    return line;
}

Sink& sink() {
    // Never destroyed: workers may still log while the process ends.
    static Sink* const s = new Sink;
    return *s;
}

long long millis(SteadyClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

void open(const fs::path& data_dir) noexcept {
    try {
        sink().open(data_dir);
    } catch (...) {
        // Best effort by contract.
    }
}

void event(std::string_view text) noexcept {
    try {
        sink().write(line_of(text));
    } catch (...) {
        // Best effort by contract: the line is lost, the caller goes on.
    }
}

namespace {

[[noreturn]] void record_crash() noexcept {
    std::string what = "an unknown exception";
    try {
        if (const std::exception_ptr current = std::current_exception()) {
            std::rethrow_exception(current);
        }
        what = "no exception";
    } catch (const std::exception& e) {
        try {
            what = std::string("an exception: ") + e.what();
        } catch (...) {
            // The crash record must not throw again: the plainer text stays.
        }
    } catch (...) {
        // The crash record must not throw again: an exception of no standard type.
    }
    try {
        const std::string line =
            line_of("crash: terminated by " + what + "; stack: " + platform::call_stack_text());
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        sink().write_unless_busy(line);
    } catch (...) {
        // The crash record must not throw again: the launcher aborts either way.
    }
    std::abort();
}

}  // namespace

void record_crashes() noexcept {
    std::set_terminate(record_crash);
}

void start(const InstallLayout& layout) noexcept {
    open(layout.data_dir);
    try {
        sink().hold_start(line_of(std::string("start: Talvero ") + std::string(own_version()) +
                                  " on " + platform::os_version() + "; install " +
                                  platform::path_text(layout.install_dir) + "; data " +
                                  platform::path_text(layout.data_dir)));
    } catch (...) {
        // Best effort by contract: the line is lost.
    }
}

void finish(int status) noexcept {
    try {
        sink().write_exit(line_of("exit " + std::to_string(status)));
    } catch (...) {
        // Best effort by contract: the line is lost.
    }
}

void request(std::string_view method, std::string_view url, long status, std::uint64_t bytes,
             SteadyClock::duration took, std::string_view failure) noexcept {
    try {
        std::string text(method);
        text += ' ';
        text += url_for_log(url);
        text += " -> ";
        if (failure.empty()) {
            text += std::to_string(status);
        } else {
            text += "failed (";
            text += failure;
            text += ')';
        }
        text += ", " + std::to_string(bytes) + " B, " + std::to_string(millis(took)) + " ms";
        event(text);
    } catch (...) {
        // Best effort by contract: the line is lost.
    }
}

Step::Step(std::string name) noexcept
    : started_(SteadyClock::now()), exceptions_(std::uncaught_exceptions()) {
    try {
        name_ = std::move(name);
        event("step " + name_ + ": start");
    } catch (...) {
        // Best effort by contract: the line is lost.
    }
}

Step::~Step() {
    try {
        const bool failed = std::uncaught_exceptions() > exceptions_;
        event("step " + name_ + (failed ? ": failed, " : ": end, ") +
              std::to_string(millis(SteadyClock::now() - started_)) + " ms");
    } catch (...) {
        // Best effort by contract: the line is lost.
    }
}

std::string url_for_log(std::string_view url) {
    // scheme://authority/path?query#fragment; the fragment never leaves the client.
    url = url.substr(0, url.find('#'));
    std::string out;
    std::string_view rest = url;
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        out.append(rest.substr(0, scheme_end + 3));
        rest.remove_prefix(scheme_end + 3);
        const auto authority_end = rest.find_first_of("/?");
        const std::string_view authority = rest.substr(0, authority_end);
        const auto at = authority.rfind('@');
        out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
        rest.remove_prefix(authority.size());
    }
    const auto q = rest.find('?');
    out.append(rest.substr(0, q));
    if (q == std::string_view::npos) return out;

    static constexpr std::string_view KEPT[] = {"alt", "prefix", "delimiter", "maxResults"};
    std::string_view query = rest.substr(q + 1);
    char separator = '?';
    while (true) {
        const auto amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        const auto eq = param.find('=');
        const std::string_view name = param.substr(0, eq);
        out += separator;
        separator = '&';
        out.append(name);
        if (eq != std::string_view::npos) {
            const std::string_view value = param.substr(eq + 1);
            bool kept = false;
            for (const auto k : KEPT) kept = kept || name == k;
            out += '=';
            if (kept) {
                out.append(value);
            } else if (!value.empty()) {
                out += ELLIPSIS;
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string email_for_log(std::string_view email) {
    const std::string address = lower_trimmed(email);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    std::string hash = "????????";
    if (EVP_Digest(address.data(), address.size(), digest, &digest_len, EVP_sha256(), nullptr) ==
        1) {
        static constexpr char HEX[] = "0123456789abcdef";
        for (std::size_t i = 0; i < 4; ++i) {
            hash[2 * i] = HEX[digest[i] >> 4];
            hash[2 * i + 1] = HEX[digest[i] & 0x0F];
        }
    }
    const auto at = address.rfind('@');
    const std::string domain =
        at == std::string::npos ? std::string("(no domain)") : address.substr(at).substr(0, 65);
    return domain + " #" + hash;
}

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = log_text::utf8_sequence(text, i);
        if (len == 0) {
            out += text[i];
            ++i;
        } else {
            log_text::append_log_char(out, text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace talvero::launcher_log
