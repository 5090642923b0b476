// Text compared and cut as characters rather than bytes. Every function takes UTF-8;
// a byte outside a valid sequence stands for itself (as U+DC80 + byte when decoded),
// so every byte string has an answer and none of them throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvero {

// The code points of a UTF-8 text.
std::u32string code_points(std::string_view utf8);

// Letter case folded over whole characters ("Ștefan" and "ștefan" give the same
// key), the way the Windows file system compares names. A comparison key only.
std::u32string folded_case(std::string_view utf8);

// The text without leading and trailing Unicode white space (the no-break space
// and the other separators included).
std::string_view trimmed(std::string_view utf8);

// The text with the ASCII letters A-Z lower-cased and every other byte as it is.
std::string ascii_lower(std::string_view text);

// The first `count` characters of a text, all of it when it is shorter; never ends
// inside a UTF-8 sequence.
std::string first_chars(std::string_view utf8, std::size_t count);

}  // namespace talvero
