// The text rules that the one-line logs share: reading UTF-8 a character at a
// time, and writing the characters that could break or disguise a line as escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvero::log_text {

// The length of the valid UTF-8 sequence that starts at s[i] (i < s.size()), or 0
// when there is none. Strict: no overlong forms, no surrogates, nothing beyond
// U+10FFFF.
std::size_t utf8_sequence(std::string_view s, std::size_t i);

// True for the characters a log line holds only as an escape: the general
// categories Cc (C0, DEL, C1 with U+0085), Cf (format characters: the
// bidirectional controls such as U+202E, zero-width characters, U+FEFF, the tags)
// as of Unicode 14, Zl (U+2028) and Zp (U+2029). Any of them shown raw could end a
// line early for some reader, or make one line read as another.
bool escaped_in_logs(char32_t cp);

// Appends one valid UTF-8 sequence (of utf8_sequence's length) as a log line holds
// it: unchanged, or for a character of escaped_in_logs its escape: LF as \n, CR as
// \r, any other as \u and four lower-case hex digits (a surrogate pair beyond
// U+FFFF, as JSON writes it).
void append_log_char(std::string& out, std::string_view sequence);

// Appends the escape of one UTF-16 unit: \u and four lower-case hex digits.
void append_u_escape(std::string& out, char32_t unit);

}  // namespace talvero::log_text
