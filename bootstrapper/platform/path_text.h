// Paths and their UTF-8 text, alike on every OS.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talvero::platform {

// A path as UTF-8 text, for messages, environment values and arguments (on Windows
// path::string() would use the ANSI code page and fail for other characters).
std::string path_text(const std::filesystem::path& p);

// The path that UTF-8 text names (on Windows a plain std::string would be read in
// the ANSI code page).
inline std::filesystem::path path_from_text(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace talvero::platform
