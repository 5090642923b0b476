/*
 * Splits text into UTF-8 sequences and writes each one to a log line raw or as an escape. A caller
 * measures a sequence with the strict validator, then passes exactly those bytes to the appender,
 * which decodes them without checking again. No state is kept between calls.
 */
#include "log_text/log_text.h"

#include <algorithm>
#include <iterator>

namespace talvero::log_text {

namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "log_text/format_chars.inc"

// Needs a non-empty, already validated sequence: E2 80 A8 gives 2, then 0x80, then 0x2028.
char32_t code_point(std::string_view seq) {
    const auto b0 = static_cast<unsigned char>(seq[0]);
    if (seq.size() == 1) return b0;
    char32_t cp = seq.size() == 2 ? (b0 & 0x1F) : seq.size() == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < seq.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    }
    return cp;
}

}  // namespace

// Only the low 16 bits are written, so a larger value must be split first.
void append_u_escape(std::string& out, char32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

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
    if (s.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum for the length rejects overlong forms: C0 AF decodes to 0x2F, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool escaped_in_logs(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;  // Cc
    if (cp == 0x2028 || cp == 0x2029) return true;             // Zl, Zp
    // Finds the first range starting after cp, so only the one before it can hold cp; the table
    // must be sorted and free of overlaps.
    const auto it = std::upper_bound(std::begin(FORMAT_CHARS), std::end(FORMAT_CHARS), cp,
                                     [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != std::begin(FORMAT_CHARS) && cp <= (it - 1)->last;
}

void append_log_char(std::string& out, std::string_view sequence) {
    if (sequence.size() == 1 && sequence[0] >= 0x20 && sequence[0] != 0x7F) {
        out += sequence[0];  // printable ASCII, most of every line
        return;
    }
    const char32_t cp = code_point(sequence);
    if (!escaped_in_logs(cp)) {
        out += sequence;
    } else if (cp == '\n') {
        out += "\\n";
    } else if (cp == '\r') {
        out += "\\r";
    } else if (cp > 0xFFFF) {
        append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
        append_u_escape(out, cp);
    }
}

}  // namespace talvero::log_text
