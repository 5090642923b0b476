#include "platform/path_limit.h"

#include "platform/windows/windows_api.h"

#include <cstddef>

namespace talvero::platform {

namespace {

constexpr std::size_t MAX_FILE_PATH = 259;    // MAX_PATH (260) less the terminator
constexpr std::size_t MAX_FOLDER_PATH = 247;  // and less an 8.3 name for a folder
// With the system's long-path setting on: the extended form's bound, less the
// terminator and the "\\?\" in front.
constexpr std::size_t MAX_LONG_PATH = 32767 - 1 - 4;
// A name in any one component, on NTFS and exFAT alike.
constexpr std::size_t MAX_COMPONENT = 255;

// The system's long-path setting (Windows 10 1607 and later). Talvero.exe declares
// longPathAware, and so does the Python runtime it starts, so with the setting on
// both can open every path up to the extended bound; with it off, neither can open
// a path past MAX_PATH, and a file there would be of no use to the application.
bool long_paths_enabled() noexcept {
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS rc =
        RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\FileSystem",
                     L"LongPathsEnabled", RRF_RT_REG_DWORD, nullptr, &value, &size);
    return rc == ERROR_SUCCESS && value == 1;
}

}  // namespace

bool path_fits(const std::filesystem::path& file) noexcept {
    for (const auto& part : file) {
        if (part.native().size() > MAX_COMPONENT) return false;
    }
    if (long_paths_enabled()) return file.native().size() <= MAX_LONG_PATH;
    return file.native().size() <= MAX_FILE_PATH &&
           file.parent_path().native().size() <= MAX_FOLDER_PATH;
}

}  // namespace talvero::platform
