// The downgrade rule. Both values are ISO-8601 UTC texts of one form, so text order
// is time order; UTF-8 byte order is code-point order, so bytes are compared.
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

}  // namespace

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
