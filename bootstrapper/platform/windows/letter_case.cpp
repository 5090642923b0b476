#include "platform/windows/windows_api.h"

namespace talvero::platform {

// The C runtime's towlower knows only ASCII in the "C" locale; the system's own
// tables know every letter the file system folds.
char32_t lower_case(char32_t cp) noexcept {
    if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
    wchar_t c = static_cast<wchar_t>(cp);
    CharLowerBuffW(&c, 1);
    return static_cast<char32_t>(c);
}

bool file_names_ignore_case() noexcept {
    return true;
}

}  // namespace talvero::platform
