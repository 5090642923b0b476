// UTF-8 ⇄ UTF-16 at the edge of the system calls: the launcher's texts are UTF-8,
// Windows takes and gives UTF-16. Both directions are strict: a text without a
// form in the other encoding (broken UTF-8, a lone surrogate) throws
// std::system_error with ERROR_NO_UNICODE_TRANSLATION rather than reaching the
// other side changed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talvero::platform::win {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// A path's text in UTF-8, whatever code page the process runs with.
inline std::string path_utf8(const std::filesystem::path& p) {
    return to_utf8(p.native());
}

}  // namespace talvero::platform::win
