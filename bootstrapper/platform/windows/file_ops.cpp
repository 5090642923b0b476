#include "platform/file_ops.h"

#include "platform/windows/long_path.h"
#include "platform/windows/windows_api.h"

#include <system_error>
#include <thread>

namespace talvero::platform {
namespace fs = std::filesystem;
namespace {

// What an antivirus, an indexer or a running program holding the file gives; each
// clears when the other side lets go.
bool transient(DWORD err) {
    return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED ||
           err == ERROR_LOCK_VIOLATION;
}

// Runs op until it succeeds, fails with another error, or TRANSIENT_LOCK_WAIT has
// passed; the pauses grow from 10 ms to 250 ms. Returns 0 or the last error.
template <typename Op>
DWORD with_retries(Op op) {
    const auto deadline = std::chrono::steady_clock::now() + TRANSIENT_LOCK_WAIT;
    std::chrono::milliseconds pause{10};
    for (;;) {
        if (op()) return 0;
        const DWORD err = GetLastError();
        if (!transient(err) || std::chrono::steady_clock::now() >= deadline) return err;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds{250});
    }
}

std::error_code code_of(DWORD err) {
    return {static_cast<int>(err), std::system_category()};
}

}  // namespace

void rename_path(const fs::path& from, const fs::path& to) {
    const std::wstring source = win::extended_path(from), target = win::extended_path(to);
    const DWORD err = with_retries([&] {
        return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    });
    if (err != 0) throw fs::filesystem_error("cannot rename", from, to, code_of(err));
}

void remove_path(const fs::path& p) {
    const std::wstring name = win::extended_path(p);
    const DWORD attrs = GetFileAttributesW(name.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
        throw fs::filesystem_error("cannot remove", p, code_of(err));
    }
    const bool folder =
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (attrs & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(name.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    const DWORD err = with_retries([&] {
        if (folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str())) return true;
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
        SetLastError(e);
        return false;
    });
    if (err != 0) throw fs::filesystem_error("cannot remove", p, code_of(err));
}

bool remove_tree(const fs::path& p) noexcept {
    try {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(p, ec);
        if (ec || !fs::exists(st)) return !ec || ec == std::errc::no_such_file_or_directory;
        bool whole = true;
        if (fs::is_directory(st)) {
            for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
                whole = remove_tree(it->path()) && whole;
            }
            if (ec) whole = false;
        }
        remove_path(p);
        return whole;
    } catch (...) {
        return false;
    }
}

}  // namespace talvero::platform
