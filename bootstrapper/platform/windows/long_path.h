// Paths beyond MAX_PATH for the wide file calls. Talvero.exe's manifest declares
// longPathAware, which lifts the limit only where the system's long-path setting
// is on; the extended form (\\?\C:\... and \\?\UNC\server\share\...) passes the
// limit whatever that setting, up to the system's 32767 characters.
#pragma once

#include <filesystem>
#include <string>

namespace talvero::platform::win {

// Paths shorter than this are given to the system as they are (248: the limit of
// CreateDirectoryW, the lowest of the file calls' limits).
inline constexpr std::size_t SHORT_PATH_LIMIT = 248;

// The text to hand a wide file call for `p`: `p` itself while its full form is
// shorter than SHORT_PATH_LIMIT or it is already in a device form, else the
// extended form of its full path (made absolute against the current folder,
// separators turned to backslashes, "." and ".." resolved, as the extended form
// needs). Throws std::system_error when the full path cannot be formed.
std::wstring extended_path(const std::filesystem::path& p);

}  // namespace talvero::platform::win
