// Secrets that a text from a server can carry — an echoed bearer header, a token,
// the user's own address in a version string or an error code — taken out before
// the text reaches a log or a dialog.
#pragma once

#include <string>
#include <string_view>

namespace talvero::log_text {

inline constexpr std::string_view REDACTED_TOKEN = "[token]";
inline constexpr std::string_view REDACTED_EMAIL = "[e-mail]";

// The text with every full e-mail address (local part, "@", a domain with a dot and
// a top-level label of two letters or more) replaced by REDACTED_EMAIL, and every
// run shaped like a token replaced by REDACTED_TOKEN:
//   - whatever follows "Bearer " (any letter case), up to the end of its token68
//     (of its base64url and dots when it begins with "eyJ");
//   - base64 that begins with "eyJ", the encoding of '{"' that every JWT (ID
//     tokens) and the identity emulator's refresh tokens begin with, 20 or more
//     characters, dots included;
//   - three base64url parts joined by dots, the first two of 16 characters or
//     more, the third empty or of 16 or more (a JWT whatever its header);
//   - an opaque base64url run of 64 characters or more holding capitals, small
//     letters and digits (refresh tokens); a hexadecimal digest has no capitals.
// A run is only taken whole, from a character that follows no base64url
// character. Everything else, UTF-8 included, is left as it is. Linear in the
// length of the text; never throws but for memory.
std::string redacted(std::string_view text);

}  // namespace talvero::log_text
