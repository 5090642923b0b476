/*
 * Each conversion makes its system call twice over the same input, first with no output buffer to
 * learn the size, then to fill a string of exactly that size. A failure in either pass leaves
 * through fail as std::system_error.
 */
#include "platform/windows/utf.h"

#include "platform/windows/windows_api.h"

#include <climits>
#include <system_error>

namespace talvero::platform::win {

namespace {

[[noreturn]] void fail(DWORD err, const char* what) {
    throw std::system_error(static_cast<int>(err), std::system_category(), what);
}

// The conversion calls count in int; longer texts do not pass the system anyway
// (a command line stops at 32767 characters, an environment block at 32767 per entry).
int length_of(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX)) fail(ERROR_ARITHMETIC_OVERFLOW, "text too long");
    return static_cast<int>(n);
}

}  // namespace

std::wstring to_utf16(std::string_view utf8) {
    // The system call rejects a length of zero, so empty text is answered here and n <= 0 below
    // means failure.
    if (utf8.empty()) return {};
    const int in = length_of(utf8.size());
    // The explicit length means the view needs no terminating NUL and n counts none: the two bytes
    // of "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
    if (n <= 0) fail(GetLastError(), "not UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n) != n)
        fail(GetLastError(), "not UTF-8");
    return out;
}

std::string to_utf8(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int in = length_of(utf16.size());
    // With CP_UTF8 the two default-character arguments must be null, or the call fails.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in, nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) fail(GetLastError(), "not UTF-16");
    std::string out(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in, out.data(), n, nullptr,
                            nullptr) != n)
        fail(GetLastError(), "not UTF-16");
    return out;
}

}  // namespace talvero::platform::win
