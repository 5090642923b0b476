/*
 * Thin POSIX versions of the file operations over std::filesystem; wait_until_renamable has
 * nothing to wait for here.
 */
#include "platform/file_ops.h"

#include <system_error>

namespace talvero::platform {
namespace fs = std::filesystem;

void rename_path(const fs::path& from, const fs::path& to) {
    // Replaces an existing file at `to` in one step, but fails across file systems.
    fs::rename(from, to);
}

void remove_path(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    // A path that is already gone counts as removed.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot remove", p, ec);
    }
}

void wait_until_renamable(const fs::path&) {}

bool remove_tree(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove_all(p, ec);
    std::error_code probe;
    return !fs::exists(fs::symlink_status(p, probe)) && !probe;
}

}  // namespace talvero::platform
