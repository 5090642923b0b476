// Windows: the processes from a Toolhelp snapshot, each image's full path from
// QueryFullProcessImageNameW; the files by opening each for deletion with every
// sharing mode granted, which fails only when another holder refused to share it.
#include "platform/running_application.h"

#include "platform/windows/handle.h"

#include <tlhelp32.h>

#include <optional>
#include <string>

namespace talvero::platform {
namespace fs = std::filesystem;
namespace {

// Image names beyond this many characters are not the runtime's (the system's
// own limit for a path is 32,767).
constexpr DWORD IMAGE_NAME_LIMIT = 32'768;

// The Win32 form of a path: absolute, with backslashes, without the \\?\ prefix
// that long-path code may put in front.
std::wstring plain(std::wstring p) {
    if (p.starts_with(LR"(\\?\UNC\)")) {
        p = LR"(\\)" + p.substr(8);
    } else if (p.starts_with(LR"(\\?\)")) {
        p = p.substr(4);
    }
    return p;
}

std::wstring full_path(const fs::path& p) {
    const std::wstring in = plain(p.native());
    DWORD size = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
    while (size > 0 && size <= IMAGE_NAME_LIMIT) {
        std::wstring out(size, L'\0');
        const DWORD n = GetFullPathNameW(in.c_str(), size, out.data(), nullptr);
        if (n < size) {
            out.resize(n);
            return out;
        }
        size = n;
    }
    return in;
}

std::optional<std::wstring> image_of(DWORD pid) {
    win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;  // another user's, a protected one, or gone
    for (DWORD capacity = 512; capacity <= IMAGE_NAME_LIMIT; capacity *= 2) {
        std::wstring name(capacity, L'\0');
        DWORD size = capacity;
        if (QueryFullProcessImageNameW(process.get(), 0, name.data(), &size)) {
            name.resize(size);
            return plain(std::move(name));
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    }
    return std::nullopt;
}

// Letter case ignored as the file system ignores it.
bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool runtime_process_runs(const fs::path& runtime_exe) {
    const std::wstring sought = full_path(runtime_exe);
    win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
        const std::optional<std::wstring> image = image_of(entry.th32ProcessID);
        if (image && same_path(*image, sought)) return true;
    }
    return false;
}

// Held: another open of the file refused to share its deletion. A missing file,
// or one this user may not delete, is not held.
bool held_open(const fs::path& p) {
    win::UniqueHandle h(CreateFileW(p.c_str(), DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h) return false;
    const DWORD err = GetLastError();
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

}  // namespace

InUse application_in_use(const InstalledApplication& app) noexcept {
    try {
        if (runtime_process_runs(app.runtime_exe)) return InUse::process;
        for (const fs::path& p : app.replaced) {
            if (held_open(p)) return InUse::files;
        }
    } catch (const std::exception&) {
        // What cannot be read counts as not in use.
    }
    return InUse::no;
}

}  // namespace talvero::platform
