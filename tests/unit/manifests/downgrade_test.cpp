/*
 * Feeds pairs of offered and installed timestamps to este_retrogradare, which must return true
 * only when the offered text sorts strictly before the installed one. Whitespace around either
 * side is ignored, and a side left empty gives false, as do equal stamps. The comparison is of
 * text, not of parsed dates.
 */
#include "update_verify/update_verify.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(DowngradeRule, OfferedBeforeInstalledIsADowngrade) {
    struct Case {
        std::string_view offered;
        std::string_view installed;
        bool downgrade;
    };
    // In the rows with \xC3, that byte is 0xC3, above 'Z' (0x5A); read as a signed char it would
    // be negative and reverse both answers.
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

}  // namespace
