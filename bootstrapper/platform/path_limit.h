// How long a path the OS lets the launcher create.
#pragma once

#include <filesystem>

namespace talvero::platform {

// Whether the OS can create the file `file` (an absolute path) and the folders
// above it. Windows: the classic limits, since neither the system's long-path
// setting nor the application's runtime can be counted on — a file path of at
// most 259 UTF-16 units and a folder path of at most 247 (MAX_PATH less its
// terminator, and less 12 more for a folder). POSIX: at most PATH_MAX - 1 bytes.
bool path_fits(const std::filesystem::path& file) noexcept;

}  // namespace talvero::platform
