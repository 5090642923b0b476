#include "platform/file_ops.h"

#include "platform/windows/long_path.h"
#include "platform/windows/windows_api.h"

#include <algorithm>
#include <initializer_list>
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

bool gone(DWORD err) {
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

using Clock = std::chrono::steady_clock;

// Runs op until it succeeds, fails with an error that `retry` does not accept, or
// the deadline has passed (a call begun after it tries once); the pauses grow from
// 10 ms to 250 ms. Returns 0 or the last error. op reports its error through
// GetLastError.
template <typename Op, typename Retry>
DWORD with_retries(Op op, Retry retry, Clock::time_point deadline) {
    std::chrono::milliseconds pause{10};
    for (;;) {
        if (op()) return 0;
        const DWORD err = GetLastError();
        if (!retry(err) || Clock::now() >= deadline) return err;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds{250});
    }
}

// Windows answers ERROR_ACCESS_DENIED, not a sharing violation, for a rename or a
// delete of a file that another program holds open without FILE_SHARE_DELETE. When
// one of the paths cannot be opened for deletion because of such a hold, the error
// says so, so the user is told the file is in use rather than denied.
DWORD named_cause(DWORD err, std::initializer_list<const fs::path*> paths) {
    if (err != ERROR_ACCESS_DENIED) return err;
    for (const fs::path* p : paths) {
        const HANDLE h = CreateFileW(win::extended_path(*p).c_str(), DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
            return ERROR_SHARING_VIOLATION;
        }
    }
    return err;
}

std::error_code code_of(DWORD err) {
    return {static_cast<int>(err), std::system_category()};
}

// A folder is removed with RemoveDirectoryW, a link to a folder (a junction, a
// symbolic link) included: that removes the link, never what it points to.
bool is_folder(DWORD attrs) {
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_link(DWORD attrs) {
    return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes p, whose attributes were just read. `emptied`: every entry of the folder
// was removed, so a folder that still reports entries holds only deletions that
// complete when another program closes them (a file deleted while opened with
// FILE_SHARE_DELETE keeps its name until then), and that is waited out as well.
void remove_one(const fs::path& p, DWORD attrs, bool emptied, Clock::time_point deadline) {
    if (attrs & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(win::extended_path(p).c_str(),
                           attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    const bool folder = is_folder(attrs);
    const DWORD err = with_retries(
        [&] {
            if (folder ? RemoveDirectoryW(win::extended_path(p).c_str())
                       : DeleteFileW(win::extended_path(p).c_str()))
                return true;
            const DWORD e = GetLastError();
            if (gone(e)) return true;
            SetLastError(e);
            return false;
        },
        [&](DWORD e) { return transient(e) || (emptied && e == ERROR_DIR_NOT_EMPTY); }, deadline);
    if (err != 0) throw fs::filesystem_error("cannot remove", p, code_of(named_cause(err, {&p})));
}

}  // namespace

void rename_path(const fs::path& from, const fs::path& to) {
    const DWORD err = with_retries(
        [&] {
            return MoveFileExW(win::extended_path(from).c_str(), win::extended_path(to).c_str(),
                               MOVEFILE_REPLACE_EXISTING) != 0;
        },
        transient, Clock::now() + TRANSIENT_LOCK_WAIT);
    if (err != 0) {
        throw fs::filesystem_error("cannot rename", from, to,
                                   code_of(named_cause(err, {&from, &to})));
    }
}

void remove_path(const fs::path& p) {
    const DWORD attrs = GetFileAttributesW(win::extended_path(p).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (gone(err)) return;
        throw fs::filesystem_error("cannot remove", p, code_of(err));
    }
    remove_one(p, attrs, false, Clock::now() + TRANSIENT_LOCK_WAIT);
}

namespace {

// Opening for deletion, sharing everything, fails with a sharing violation exactly
// while another handle lacks FILE_SHARE_DELETE.
bool renamable_now(const fs::path& p) {
    const HANDLE h = CreateFileW(win::extended_path(p).c_str(), DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

void wait_until_renamable_by(const fs::path& p, Clock::time_point deadline) {
    // Only a hold is waited for; any other error is left for the rename to report.
    const auto held = [](DWORD e) { return e == ERROR_SHARING_VIOLATION; };
    const DWORD err = with_retries([&] { return renamable_now(p); }, held, deadline);
    if (held(err)) throw fs::filesystem_error("cannot rename", p, code_of(err));
    const DWORD attrs = GetFileAttributesW(win::extended_path(p).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !is_folder(attrs) || is_link(attrs)) return;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        wait_until_renamable_by(it->path(), deadline);
    }
}

}  // namespace

void wait_until_renamable(const fs::path& p) {
    wait_until_renamable_by(p, Clock::now() + TRANSIENT_LOCK_WAIT);
}

namespace {

// One wait for the whole tree: a tree of many held files (a runtime the application
// still runs from) costs TRANSIENT_LOCK_WAIT in all, not that much per file.
bool remove_tree_until(const fs::path& p, Clock::time_point deadline) noexcept {
    try {
        const DWORD attrs = GetFileAttributesW(win::extended_path(p).c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) return gone(GetLastError());
        bool whole = true;
        // A link is removed itself; what it points to is not this tree's.
        if (is_folder(attrs) && !is_link(attrs)) {
            std::error_code ec;
            for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
                whole = remove_tree_until(it->path(), deadline) && whole;
            }
            if (ec) whole = false;
        }
        if (!whole) return false;
        remove_one(p, attrs, true, deadline);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool remove_tree(const fs::path& p) noexcept {
    return remove_tree_until(p, Clock::now() + TRANSIENT_LOCK_WAIT);
}

}  // namespace talvero::platform
