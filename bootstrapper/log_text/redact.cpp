#include "log_text/redact.h"

#include "log_text/log_text.h"

#include <algorithm>
#include <cstddef>

namespace talvero::log_text {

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
bool jwt_char(unsigned char c) {
    return base64url(c) || c == '.';
}
bool token68(unsigned char c) {
    return base64url(c) || c == '.' || c == '~' || c == '+' || c == '/';
}
bool email_local(unsigned char c) {
    return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' || c == '\'';
}

// A character beyond ASCII that may stand in an address: a letter or a mark, not a
// control, a format character, a blank or punctuation of the general blocks.
bool address_char_beyond_ascii(char32_t cp) {
    return cp >= 0xC0 && !escaped_in_logs(cp) && !(cp >= 0x2000 && cp <= 0x206F) && cp != 0x3000 &&
           cp != 0xFEFF;
}

char32_t decoded(std::string_view seq) {
    const auto b0 = static_cast<unsigned char>(seq[0]);
    char32_t cp = seq.size() == 2 ? (b0 & 0x1F) : seq.size() == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < seq.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    }
    return cp;
}

// The length of the address character beyond ASCII that starts at s[i], or 0.
std::size_t address_char_at(std::string_view s, std::size_t i) {
    if (static_cast<unsigned char>(s[i]) < 0x80) return 0;
    const std::size_t len = utf8_sequence(s, i);
    if (len < 2) return 0;
    return address_char_beyond_ascii(decoded(s.substr(i, len))) ? len : 0;
}

// Where the local part that ends at `end` begins, no earlier than `floor`.
std::size_t local_part_begin(std::string_view s, std::size_t end, std::size_t floor) {
    std::size_t begin = end;
    while (begin > floor) {
        if (email_local(static_cast<unsigned char>(s[begin - 1]))) {
            --begin;
            continue;
        }
        // The character that ends just before `begin`, when it is beyond ASCII.
        std::size_t lead = begin - 1;
        while (lead > floor && lead + 4 > begin &&
               (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
            --lead;
        }
        if (address_char_at(s, lead) != begin - lead) break;
        begin = lead;
    }
    return begin;
}
bool letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

std::size_t run_end(std::string_view s, std::size_t i, bool (*in_run)(unsigned char)) {
    while (i < s.size() && in_run(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// The end of the domain label that starts at i.
std::size_t label_end(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (ascii_alnum(c) || c == '-') {
            ++i;
        } else if (const std::size_t len = address_char_at(s, i); len > 0) {
            i += len;
        } else {
            break;
        }
    }
    return i;
}

// Where the longest domain that starts at `from` ends — labels joined by dots, the
// last of them beginning with two letters or more, which end it — or `from` when
// none starts there.
std::size_t domain_end(std::string_view s, std::size_t from) {
    std::size_t end = from;
    for (std::size_t pos = from;;) {
        const std::size_t label = pos;
        pos = label_end(s, pos);
        if (pos == label) break;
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
        std::size_t begin = local_part_begin(s, at, copied);
        while (begin < at && s[begin] == '.') ++begin;
        const std::size_t end = domain_end(s, at + 1);
        if (begin == at || end == at + 1) continue;
        out.append(s.substr(copied, begin - copied));
        out += REDACTED_EMAIL;
        copied = end;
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
        // A JWT ends where its alphabet does; any other token where token68 does.
        const bool jwt = s.substr(k, 3) == "eyJ";
        const std::size_t end = run_end(s, k, jwt ? jwt_char : token68);
        if (k > blanks && end > k) {
            return {k - i, run_end(s, end, [](unsigned char c) { return c == '='; })};
        }
    }
    const Found none{0, i};
    const auto whole = [](std::size_t end) { return Found{0, end}; };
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
            if (third == 0 || third >= MIN_JWT_PART) return whole(part3);
        }
    }
    if (part1 - i >= MIN_OPAQUE_RUN) {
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
        if (i > 0 && base64url(static_cast<unsigned char>(s[i - 1]))) {
            out += s[i++];  // inside a run that was not a token
            continue;
        }
        const Found found = token_at(s, i);
        if (found.end > i) {
            out.append(s.substr(i, found.kept));
            out += REDACTED_TOKEN;
            i = found.end;
            continue;
        }
        // Not a token: the whole run goes as it is.
        const std::size_t end = std::max(run_end(s, i, base64url), i + 1);
        out.append(s.substr(i, end - i));
        i = end;
    }
    return out;
}

}  // namespace

std::string redacted(std::string_view text) {
    if (text.find('@') == std::string_view::npos) return without_tokens(text);
    return without_tokens(without_emails(text));
}

}  // namespace talvero::log_text
