// The signing time's one form, the digests that vouch, and the downgrade rule. Both
// values the rule compares are verified signing times of one form, so text order is
// time order; UTF-8 byte order is code-point order, so bytes are compared.
#include "update_verify/update_verify.h"

#include <algorithm>

namespace update_verify {

namespace {

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_signing_time(std::string_view t) {
    // Exactly 20 characters: YYYY-MM-DDTHH:MM:SSZ.
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':' || t[19] != 'Z') {
        return false;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(t, 0, 4, year) || !digits(t, 5, 2, month) || !digits(t, 8, 2, day) ||
        !digits(t, 11, 2, hour) || !digits(t, 14, 2, minute) || !digits(t, 17, 2, second)) {
        return false;
    }
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) &&
           hour <= 23 && minute <= 59 && second <= 59;
}

bool is_vouching_digest(std::string_view hex) {
    return hex.size() >= MIN_DIGEST_HEX && hex.size() <= 64 &&
           std::all_of(hex.begin(), hex.end(), hex_digit);
}

bool este_retrogradare(std::string_view signed_at_nou, std::string_view signed_at_instalat) {
    const std::string_view offered = trimmed(signed_at_nou);
    const std::string_view installed = trimmed(signed_at_instalat);
    // A comparison that cannot be made never blocks an update.
    if (offered.empty() || installed.empty()) return false;
    return std::lexicographical_compare(
        offered.begin(), offered.end(), installed.begin(), installed.end(), [](char a, char b) {
            return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
        });
}

}  // namespace update_verify
