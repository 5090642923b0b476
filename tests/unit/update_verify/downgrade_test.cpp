/*
 * Runs tables of texts through three checks on update metadata: whether an offered signing time is
 * older than the installed one, whether a text is a signing time at all, and whether a digest is
 * long enough to vouch for content. The first compares times as text, which gives the order in
 * time only when both have the single fixed-width form that the second accepts.
 */
#include "update_verify/update_verify.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(DowngradeRule, OfferedBeforeInstalledIsADowngrade) {
    struct Case {
        std::string_view offered;
        std::string_view installed;
        bool downgrade;
    };
    // Surrounding whitespace is ignored, and a side that is then empty never makes a downgrade.
    // Equal times are none either. In the case with the bytes C3 A9, 'Z' is 90 and C3 is 195 when
    // unsigned, so the offer sorts first; as a signed char, C3 would be negative and reverse the
    // result.
    const Case cases[] = {
        {"2026-03-01T08:00:00Z", "2026-03-02T07:00:00Z", true},
        {"2026-03-02T07:00:00Z", "2026-03-01T08:00:00Z", false},
        {"2026-03-01T08:00:00Z", "2026-03-01T08:00:00Z", false},
        {"2026-03-01T07:59:59Z", "2026-03-01T08:00:00Z", true},
        {"2026-03-01T08:00:00Z", "", false},
        {"", "2026-03-01T08:00:00Z", false},
        {"", "", false},
        {"2026-03-01T08:00:00Z", " \t\r\n", false},
        {"  2026-03-01T08:00:00Z\n", "\t2026-03-02T07:00:00Z ", true},
        {" 2026-03-02T07:00:00Z", "2026-03-02T07:00:00Z\r\n", false},
        {"2026-03-01", "2026-03-01T00:00:00Z", true},  // a proper prefix sorts first
        {"2026-03-01T00:00:00Z", "2026-03-01", false},
        {"2026-03-01T08:00:00Z", "2026-03-01T08:00:00\xC3\xA9",
         true},  // code point, not signed char
        {"2026-03-01T08:00:00\xC3\xA9", "2026-03-01T08:00:00Z", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_verify::este_retrogradare(c.offered, c.installed), c.downgrade)
            << "offered '" << c.offered << "' installed '" << c.installed << "'";
    }
}

TEST(SigningTime, OnlyTheOneFormOfARealUtcTime) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // Unlike the comparison above, nothing is trimmed here. Days follow the Gregorian calendar:
    // 2000 is divisible by 400 and has a 29 February, while 1900 is divisible by 100 only and has
    // none.
    const Case cases[] = {
        {"2026-03-01T08:00:00Z", true},    {"2024-02-29T23:59:59Z", true},  // a leap day
        {"2000-02-29T00:00:00Z", true},    {"9999-12-31T23:59:59Z", true},
        {"2026-03-01T08:00:00.5Z", false}, {"2026-03-01T09:00:00+01:00", false},
        {"2026-2-10T08:00:00Z", false},    {"2026-03-01", false},
        {"2026-03-01 08:00:00Z", false},   {"2026-03-01t08:00:00z", false},
        {" 2026-03-01T08:00:00Z", false},  {"2026-03-01T08:00:00Z ", false},
        {"2023-02-29T08:00:00Z", false},  // not a leap year
        {"1900-02-29T08:00:00Z", false},   {"2026-04-31T08:00:00Z", false},
        {"2026-13-01T08:00:00Z", false},   {"2026-00-01T08:00:00Z", false},
        {"2026-03-00T08:00:00Z", false},   {"2026-03-01T24:00:00Z", false},
        {"2026-03-01T08:60:00Z", false},   {"2026-03-01T08:00:60Z", false},  // no leap second
        {"2026-03-01T08:0a:00Z", false},   {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_verify::is_signing_time(c.text), c.valid) << c.text;
    }
}

TEST(VouchingDigest, ThirtyTwoToSixtyFourHexDigits) {
    const std::string full = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
    // The cases below cut prefixes from this text, so their lengths are right only if it has
    // exactly 64 digits.
    ASSERT_EQ(full.size(), 64u);
    struct Case {
        std::string text;
        bool vouches;
    };
    // Both limits are tested from each side: 31 fails and 32 passes, 64 passes and 65 fails. The
    // last two have a good length but a bad final character, so length alone is not enough.
    const Case cases[] = {
        {full, true},
        {full.substr(0, 32), true},
        {full.substr(0, 31), false},
        {full.substr(0, 16), false},
        {full.substr(0, 4), false},
        {"", false},
        {full + "0", false},
        {full.substr(0, 31) + "g", false},
        {full.substr(0, 31) + " ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_verify::is_vouching_digest(c.text), c.vouches) << c.text;
    }
}

}  // namespace
