#include "platform/instance_lock.h"

#include "platform/path_text.h"
#include "platform/windows/handle.h"
#include "platform/windows/utf.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace talvero::platform {

namespace {

// The locked byte lies far beyond the process id written at the start of the file,
// so that the second launcher can still read the id: Windows refuses reads of a
// locked range even to readers that share the file.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

[[noreturn]] void fail(const char* what, const std::filesystem::path& file) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            std::string(what) + " " + path_text(file));
}

struct Search {
    DWORD pid;
    std::wstring title;
    HWND found = nullptr;
};

BOOL CALLBACK match_window(HWND window, LPARAM data) {
    auto& s = *reinterpret_cast<Search*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != s.pid || !IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) {
        return TRUE;
    }
    wchar_t text[256];
    const int n = GetWindowTextW(window, text, 256);
    if (n >= 0 && std::wstring_view(text, static_cast<std::size_t>(n)) == s.title) {
        s.found = window;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

struct InstanceLock::Impl {
    win::UniqueHandle file;
    ~Impl() {
        if (file) {
            OVERLAPPED at{};
            at.OffsetHigh = LOCK_OFFSET_HIGH;
            UnlockFileEx(file.get(), 0, 1, 0, &at);
        }
    }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::optional<InstanceLock> InstanceLock::try_take(const std::filesystem::path& file) {
    auto impl = std::make_unique<Impl>();
    // Not inheritable (no security attributes): a child never keeps the lock alive.
    // FILE_FLAG_OPEN_REPARSE_POINT and the check below: a link planted in the lock
    // file's place is opened as itself, never followed, so the file it names is never
    // truncated or written; a hard link shares its content with another name.
    impl->file = win::UniqueHandle(
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!impl->file) fail("cannot open", file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(impl->file.get(), &info)) fail("cannot examine", file);
    if (GetFileType(impl->file.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1) {
        SetLastError(ERROR_ACCESS_DENIED);
        fail("refused (not a file of its own)", file);
    }
    OVERLAPPED at{};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!LockFileEx(impl->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
        const DWORD err = GetLastError();
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::nullopt;
        fail("cannot lock", file);
    }
    // The holder's process id, read by a second launcher to find the first one's window.
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    if (SetFilePointer(impl->file.get(), 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
        SetEndOfFile(impl->file.get())) {
        WriteFile(impl->file.get(), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    }
    return InstanceLock(std::move(impl));
}

void bring_holder_window_to_front(const std::filesystem::path& file,
                                  std::string_view window_title) noexcept {
    try {
        win::UniqueHandle h(CreateFileW(file.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h) return;
        char text[32] = {};
        DWORD n = 0;
        if (!ReadFile(h.get(), text, sizeof text - 1, &n, nullptr) || n == 0) return;
        const unsigned long pid = std::strtoul(text, nullptr, 10);
        if (pid == 0 || pid == GetCurrentProcessId()) return;

        Search s{static_cast<DWORD>(pid), win::to_utf16(window_title)};
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&s));
        if (!s.found) return;
        if (IsIconic(s.found)) ShowWindow(s.found, SW_RESTORE);
        // Allowed: this process was just started by the user and is in the foreground.
        SetForegroundWindow(s.found);
    } catch (...) {
        // Best effort: the first window simply stays where it is.
    }
}

}  // namespace talvero::platform
