/*
 * Chooses the text handed to wide file calls so that long paths work. extended_path leaves short
 * and device paths alone, and otherwise asks full_path for the absolute form, whose length decides
 * whether a prefix is added.
 */
#include "platform/windows/long_path.h"

#include "platform/windows/windows_api.h"

#include <system_error>

namespace talvero::platform::win {

namespace {

constexpr std::wstring_view DEVICE_PREFIX = L"\\\\?\\";
constexpr std::wstring_view DEVICE_DOT_PREFIX = L"\\\\.\\";

// GetFullPathNameW into a buffer that grows to the size it asks for; the system's
// paths end at 32767 characters.
std::wstring full_path(const std::wstring& p) {
    std::wstring buffer(p.size() + 64, L'\0');
    // The size needed can change between calls if another thread changes the current folder, so
    // the retries are bounded.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n =
            GetFullPathNameW(p.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "GetFullPathNameW");
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(n);  // n counts the final null when the buffer was too small
    }
    throw std::system_error(ERROR_INSUFFICIENT_BUFFER, std::system_category(), "GetFullPathNameW");
}

}  // namespace

std::wstring extended_path(const std::filesystem::path& p) {
    const std::wstring& text = p.native();
    if (text.empty() || std::wstring_view(text).starts_with(DEVICE_PREFIX) ||
        std::wstring_view(text).starts_with(DEVICE_DOT_PREFIX)) {
        return text;
    }
    // Only an absolute path can be judged by its own length; a short relative one may still expand
    // past the limit.
    if (text.size() < SHORT_PATH_LIMIT && p.is_absolute()) return text;
    const std::wstring full = full_path(text);
    if (full.size() < SHORT_PATH_LIMIT) return text;
    // Dropping the two leading backslashes turns \\server\share\x into \\?\UNC\server\share\x.
    if (full.starts_with(L"\\\\")) return std::wstring(DEVICE_PREFIX) + L"UNC\\" + full.substr(2);
    // A drive path only needs the prefix in front; a full path of another shape falls through and
    // the original text is returned.
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\')
        return std::wstring(DEVICE_PREFIX) + full;
    return text;
}

}  // namespace talvero::platform::win
