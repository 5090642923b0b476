#include "platform/letter_case.h"

#include <cwchar>
#include <locale>
#include <stdexcept>

namespace talvero::platform {

namespace {

// The case tables of the UTF-8 C locale when the system has one, else the classic
// locale's (ASCII only).
const std::ctype<wchar_t>& case_tables() {
    static const std::locale locale = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return std::use_facet<std::ctype<wchar_t>>(locale);
}

}  // namespace

char32_t lower_case(char32_t cp) noexcept {
    // ASCII as every UTF-8 locale has it, without loading one's tables.
    if (cp < 0x80) return cp >= U'A' && cp <= U'Z' ? cp + (U'a' - U'A') : cp;
    if (cp > static_cast<char32_t>(WCHAR_MAX)) return cp;
    return static_cast<char32_t>(case_tables().tolower(static_cast<wchar_t>(cp)));
}

bool file_names_ignore_case() noexcept {
    return false;
}

}  // namespace talvero::platform
