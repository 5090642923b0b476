/*
 * Replaces email addresses and token-like runs in a text with fixed markers. The email pass runs
 * first and the token pass scans its result, each building a new string from left to right. Both
 * recognise their targets by character classes and run lengths alone, so a short secret without a
 * known prefix stays in the text.
 */
#include "platform/redact.h"

#include <cstddef>

namespace talvero::platform {

namespace {

constexpr std::size_t MIN_EYJ_RUN = 20;
constexpr std::size_t MIN_JWT_PART = 16;
constexpr std::size_t MIN_OPAQUE_RUN = 64;

bool ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool base64url(unsigned char c) {
    return ascii_alnum(c) || c == '-' || c == '_';
}
bool base64_any(unsigned char c) {
    return base64url(c) || c == '+' || c == '/' || c == '=' || c == '.';
}
// '=' is left out because it may only end such a token; token_at takes the trailing padding
// separately.
bool token68(unsigned char c) {
    return base64url(c) || c == '.' || c == '~' || c == '+' || c == '/';
}
bool email_local(unsigned char c) {
    return ascii_alnum(c) || c >= 0x80 || c == '.' || c == '_' || c == '%' || c == '+' ||
           c == '-' || c == '\'';
}
bool letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

// Returns i itself when no character matches, which callers use to detect an empty run.
std::size_t run_end(std::string_view s, std::size_t i, bool (*in_run)(unsigned char)) {
    while (i < s.size() && in_run(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

bool label_char(unsigned char c) {
    return ascii_alnum(c) || c >= 0x80 || c == '-';
}

// Where the longest domain that starts at `from` ends — labels joined by dots, the
// last of them beginning with two letters or more, which end it — or `from` when
// none starts there.
std::size_t domain_end(std::string_view s, std::size_t from) {
    std::size_t end = from;
    for (std::size_t pos = from;;) {
        const std::size_t label = pos;
        pos = run_end(s, pos, label_char);
        if (pos == label) break;
        // The first label can't end a domain, so "localhost" yields `from`. In "example.com1" the
        // end falls after "com", and a later label such as "x" leaves an earlier end in place.
        if (label > from) {
            std::size_t letters = label;
            while (letters < pos && letter(static_cast<unsigned char>(s[letters]))) ++letters;
            if (letters - label >= 2) end = letters;
        }
        if (pos >= s.size() || s[pos] != '.') break;
        ++pos;
    }
    return end;
}

std::string without_emails(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1)) {
        if (at < copied) continue;
        // The local part grows backwards from the '@', but not past `copied`, so text already
        // replaced is never taken again. Leading dots are then given back to the surrounding text.
        std::size_t begin = at;
        while (begin > copied && email_local(static_cast<unsigned char>(s[begin - 1]))) --begin;
        while (begin < at && s[begin] == '.') ++begin;
        const std::size_t end = domain_end(s, at + 1);
        if (begin == at || end == at + 1) continue;
        out.append(s.substr(copied, begin - copied));
        out += REDACTED_EMAIL;
        copied = end;
        // The loop searches from at + 1, which is the first character after the address.
        at = end - 1;
    }
    out.append(s.substr(copied));
    return out;
}

bool starts_with_bearer(std::string_view s, std::size_t i) {
    static constexpr std::string_view WORD = "bearer";
    if (s.size() - i < WORD.size()) return false;
    for (std::size_t k = 0; k < WORD.size(); ++k) {
        char c = s[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != WORD[k]) return false;
    }
    return true;
}

// A token found at i: s[i, i + kept) stays ("Bearer " and its blanks), the rest up
// to end is the token.
struct Found {
    std::size_t kept;
    std::size_t end;
};

// The token run that starts at i; end == i when none does.
Found token_at(std::string_view s, std::size_t i) {
    if (starts_with_bearer(s, i)) {
        std::size_t k = i + 6;
        const std::size_t blanks = k;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
        const std::size_t end = run_end(s, k, token68);
        // Both a blank and a token character are required; otherwise the word is tested like any
        // other run. For "Bearer abc==", kept is 7 and the end lies after the padding.
        if (k > blanks && end > k) {
            return {k - i, run_end(s, end, [](unsigned char c) { return c == '='; })};
        }
    }
    const Found none{0, i};
    const auto whole = [i](std::size_t end) { return Found{0, end}; };
    // This run may contain dots, so a dotted token is taken whole even when its later parts are
    // short.
    if (s.substr(i, 3) == "eyJ") {
        const std::size_t end = run_end(s, i, base64_any);
        if (end - i >= MIN_EYJ_RUN) return whole(end);
    }
    const std::size_t part1 = run_end(s, i, base64url);
    if (part1 - i >= MIN_JWT_PART && part1 < s.size() && s[part1] == '.') {
        const std::size_t part2 = run_end(s, part1 + 1, base64url);
        if (part2 - part1 - 1 >= MIN_JWT_PART && part2 < s.size() && s[part2] == '.') {
            const std::size_t part3 = run_end(s, part2 + 1, base64url);
            const std::size_t third = part3 - part2 - 1;
            // An empty third part is accepted, as in a JWT without a signature; one of 1 to 15
            // characters is not.
            if (third == 0 || third >= MIN_JWT_PART) return whole(part3);
        }
    }
    if (part1 - i >= MIN_OPAQUE_RUN) {
        // Length alone is not enough: a SHA-256 digest in lowercase hex also has 64 characters,
        // but lacks uppercase letters and so stays readable.
        bool upper = false, lower = false, digit = false;
        for (std::size_t k = i; k < part1; ++k) {
            const char c = s[k];
            upper = upper || (c >= 'A' && c <= 'Z');
            lower = lower || (c >= 'a' && c <= 'z');
            digit = digit || (c >= '0' && c <= '9');
        }
        if (upper && lower && digit) return whole(part1);
    }
    return none;
}

std::string without_tokens(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // Tokens are sought only where a base64url run begins. This keeps "eyJ" inside a longer
        // word from matching and avoids rescanning a rejected run from each of its characters.
        const bool run_start = i == 0 || !base64url(static_cast<unsigned char>(s[i - 1]));
        const Found found = run_start ? token_at(s, i) : Found{0, i};
        if (found.end > i) {
            out.append(s.substr(i, found.kept));
            out += REDACTED_TOKEN;
            i = found.end;
        } else {
            out += s[i];
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string redacted(std::string_view text) {
    return without_tokens(without_emails(text));
}

}  // namespace talvero::platform
