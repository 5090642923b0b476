// The text rules that the one-line logs share: reading UTF-8 a character at a
// time and writing a control character as an escape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvero::platform {

// The length of the valid UTF-8 sequence that starts at s[i] (i < s.size()), or 0
// when there is none. Strict: no overlong forms, no surrogates, nothing beyond
// U+10FFFF.
std::size_t utf8_sequence(std::string_view s, std::size_t i);

// Appends the escape of the control character `c` (below U+00A0): LF as \n, CR as \r,
// any other as \u00xx in lower-case hex.
void append_control_escape(std::string& out, unsigned char c);

}  // namespace talvero::platform
