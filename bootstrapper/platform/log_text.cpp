/*
 * Judges UTF-8 by the lead byte's high bits first and the decoded value last, and spells control
 * characters through a hex table; neither function keeps state.
 */
#include "platform/log_text.h"

namespace talvero::platform {

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) return 1;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // As i < s.size(), the subtraction cannot wrap; a sequence cut off by the end of the text is
    // refused.
    if (s.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bytes C0 80 decode to 0, below their min of 0x80, so this overlong form gives 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void append_control_escape(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789abcdef";
    if (c == '\n') {
        out += "\\n";
    } else if (c == '\r') {
        out += "\\r";
    } else {
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0x0F];
    }
}

}  // namespace talvero::platform
