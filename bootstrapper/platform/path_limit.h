// How long a path the OS lets the launcher create.
#pragma once

#include <filesystem>

namespace talvero::platform {

// Whether the OS can create the file `file` (an absolute path) and the folders
// above it, and the application can open it. Windows: with the system's long-path
// setting on, up to the extended form's bound; with it off, the classic limits — a
// file path of at most 259 UTF-16 units and a folder path of at most 247 (MAX_PATH
// less its terminator, and less 12 more for a folder); a component of at most 255
// either way. POSIX: at most PATH_MAX - 1 bytes.
bool path_fits(const std::filesystem::path& file) noexcept;

}  // namespace talvero::platform
