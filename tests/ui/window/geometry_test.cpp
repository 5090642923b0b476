/*
 * Checks the window's pure helper functions with fixed inputs: centring, progress percentage,
 * letter spacing and the password reset address. The tests share no state and need no window, so
 * they can run in any order.
 */
#include "ui/geometry.h"

#include <gtest/gtest.h>

namespace talvero::ui {
namespace {

// Each coordinate is half of screen minus window: (400 - 420) / 2 = -10 and (800 - 460) / 2 = 170.
// The result is not clamped to 0.
TEST(Centring, SmallerScreenGivesNegativePosition) {
    EXPECT_EQ(center_position(400, 800, 420, 460), std::make_pair(-10, 170));
    EXPECT_EQ(center_position(1920, 1080, 420, 460), std::make_pair(750, 310));
    // Odd differences round towards minus infinity.
    EXPECT_EQ(center_position(421, 461, 420, 460), std::make_pair(0, 0));
    // -1 / 2 in C++ integer division gives 0, so this case fails if the rounding is left to plain
    // division.
    EXPECT_EQ(center_position(419, 459, 420, 460), std::make_pair(-1, -1));
}

TEST(Centring, SizeFallsBackWhenUnreadable) {
    EXPECT_EQ(center_size(std::nullopt, std::nullopt, 0, 0), std::make_pair(420, 400));
    // One unusable current dimension discards both: the 300 is not kept beside the default width.
    EXPECT_EQ(center_size(std::nullopt, std::nullopt, -1, 300), std::make_pair(420, 400));
    EXPECT_EQ(center_size(std::nullopt, std::nullopt, 420, 460), std::make_pair(420, 460));
    EXPECT_EQ(center_size(420, 260, 420, 460), std::make_pair(420, 260));
    // One size missing keeps the current size.
    EXPECT_EQ(center_size(420, std::nullopt, 300, 200), std::make_pair(300, 200));
}

// 2 of 3 gives 66, not 67, and 5 of 3 gives 166. A total of zero or less has no percentage. The
// 2^40 case fails if the sizes pass through 32 bits.
TEST(Progress, RoundsDownAndIsNotCapped) {
    struct Case {
        std::int64_t done, total;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {1, 3, 33},
        {2, 3, 66},
        {100, 100, 100},
        {5, 3, 166},
        {0, 10, 0},
        {7, 0, std::nullopt},
        {7, -1, std::nullopt},
        {std::int64_t{1} << 40, std::int64_t{1} << 41, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_percent(c.done, c.total), c.want) << c.done << "/" << c.total;
    }
}

TEST(Spacing, OneBlankBetweenCharacters) {
    EXPECT_EQ(_spaced("EMAIL"), "E M A I L");
    // 19 characters with 18 blanks between them make 37. A blank in the text is spaced like a
    // letter, so "A B" gets three in a row.
    EXPECT_EQ(_spaced("SIGN IN TO CONTINUE").size(), 37u);
    EXPECT_EQ(_spaced("A B"), "A   B");
    EXPECT_EQ(_spaced(""), "");
    EXPECT_EQ(_spaced("Ș1"), "Ș 1");  // a multi-byte character counts once
}

// Without an "@" the email parameter is left out altogether. Otherwise "/" and the unreserved
// characters stay as they are, a space becomes %20 and not "+", and other characters are encoded
// per UTF-8 byte, so "ă" gives %C4%83.
TEST(ResetAddress, EncodesTheEmailOnlyWithAnAtSign) {
    struct Case {
        const char* email;
        const char* want;
    };
    const Case cases[] = {
        {"", "https://t.example/?resetare=1"},
        {"not-an-address", "https://t.example/?resetare=1"},
        {"ana+test@firma.ro", "https://t.example/?resetare=1&email=ana%2Btest%40firma.ro"},
        {"a b@c.ro", "https://t.example/?resetare=1&email=a%20b%40c.ro"},
        {"x_y.z-w~/@q.ro", "https://t.example/?resetare=1&email=x_y.z-w~/%40q.ro"},
        {"ă@ș.ro", "https://t.example/?resetare=1&email=%C4%83%40%C8%99.ro"},
        {"a&b=c@d.ro", "https://t.example/?resetare=1&email=a%26b%3Dc%40d.ro"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reset_url("https://t.example", c.email), c.want) << c.email;
}

}  // namespace
}  // namespace talvero::ui
