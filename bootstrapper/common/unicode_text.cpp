/*
 * Walks UTF-8 text one character at a time for decoding, case folding, trimming and cutting. The
 * walks share one decoder that takes at least one byte per step, so malformed input neither stops
 * a loop nor splits a well-formed character.
 */
#include "common/unicode_text.h"

#include "platform/letter_case.h"

namespace talvero {

namespace {

struct Decoded {
    char32_t cp;
    std::size_t length;  // bytes taken, at least 1
};

// One character at `i`; a byte that begins no valid sequence is taken alone.
Decoded decode_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
    // such as 0xA9 matches none and gets 0.
    const std::size_t len = b < 0x80           ? 1
                            : (b >> 5) == 0x6  ? 2
                            : (b >> 4) == 0xE  ? 3
                            : (b >> 3) == 0x1E ? 4
                                               : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Checked before the loop reads on, so a sequence cut off by the end of the text is never read
    // past it.
    bool valid = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        valid = (c >> 6) == 0x2;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (!valid) return {static_cast<char32_t>(0xDC80 + b), 1};
    return {cp, len};
}

// The White_Space property of Unicode.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::u32string code_points(std::string_view utf8) {
    std::u32string out;
    // Enough for any input, as each code point takes at least one byte.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decode_at(utf8, i);
        out.push_back(d.cp);
        i += d.length;
    }
    return out;
}

std::u32string folded_case(std::string_view utf8) {
    std::u32string text = code_points(utf8);
    for (auto& cp : text) cp = platform::lower_case(cp);
    return text;
}

std::string_view trimmed(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const Decoded d = decode_at(utf8, begin);
        if (!is_white_space(d.cp)) break;
        begin += d.length;
    }
    // From the front, so that the end found is always a character boundary.
    std::size_t end = begin;
    for (std::size_t i = begin; i < utf8.size();) {
        const Decoded d = decode_at(utf8, i);
        i += d.length;
        // Moves only past non-space characters, so inner spaces stay and trailing ones drop: " a b
        // " gives "a b".
        if (!is_white_space(d.cp)) end = i;
    }
    return utf8.substr(begin, end - begin);
}

std::string first_chars(std::string_view utf8, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < utf8.size(); ++n) {
        // Counts code points, so a letter with a separate combining accent counts as two.
        i += decode_at(utf8, i).length;
    }
    return std::string(utf8.substr(0, i));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Bytes of multi-byte characters lie outside A to Z and pass unchanged.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace talvero
