/*
 * Composes one sentence from a system error: raised_text recovers the words it was raised with,
 * failure_details adds the paths of a filesystem error and then the cause, and sentence() sets the
 * capital and the full stop. Exceptions of other types return their what() text before any of
 * this.
 */
#include "common/failure_text.h"

#include "platform/error_cause.h"
#include "platform/path_text.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace talvero {
namespace {

namespace fs = std::filesystem;

std::string cause_text(const std::error_code& ec) {
    switch (platform::file_error_cause(ec)) {
        case platform::FileErrorCause::in_use:
            return "it is in use by another program";
        case platform::FileErrorCause::access_denied:
            return "access is denied";
        case platform::FileErrorCause::disk_full:
            return "the disk is full";
        case platform::FileErrorCause::path_too_long:
            return "the path is too long";
        case platform::FileErrorCause::other:
            break;
    }
    return ec.message();
}

// The text the error was raised with, without what the library adds: the prefix
// "filesystem error: " and, from ": {system message}" on, the message and the paths.
std::string raised_text(std::string_view what, const std::error_code& ec) {
    // For example, "filesystem error: cannot remove: Permission denied [/a/b]" becomes "cannot
    // remove". Text without the system message stays whole after the prefix check.
    constexpr std::string_view FS_PREFIX = "filesystem error: ";
    if (what.starts_with(FS_PREFIX)) what.remove_prefix(FS_PREFIX.size());
    const std::string tail = ": " + ec.message();
    const auto cut = what.find(tail);
    if (cut != std::string_view::npos) what = what.substr(0, cut);
    return std::string(what);
}

// Only an ASCII first letter is raised, so a text that opens with a multi-byte character keeps its
// bytes intact.
std::string sentence(std::string text) {
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z') {
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    }
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

}  // namespace

std::string failure_details(const std::exception& e) noexcept {
    try {
        // filesystem_error derives from system_error, so this one cast admits both; the second
        // cast below only decides whether there are paths to add.
        const auto* sys = dynamic_cast<const std::system_error*>(&e);
        if (!sys) return e.what();
        std::string text = raised_text(sys->what(), sys->code());
        if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) {
            if (!f->path1().empty()) text += " " + platform::path_text(f->path1());
            if (!f->path2().empty()) text += " to " + platform::path_text(f->path2());
        }
        // With neither text nor path, the cause alone makes the sentence, as in "The disk is
        // full."
        if (!text.empty()) text += ": ";
        return sentence(text + cause_text(sys->code()));
    } catch (const std::exception&) {
        // Out of memory while composing: the library's own text is still a detail.
        return e.what();
    }
}

}  // namespace talvero
