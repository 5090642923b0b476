// Text cut, trimmed and folded as characters, never as bytes.
#include "common/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

using talvero::first_chars;
using talvero::folded_case;
using talvero::trimmed;

TEST(UnicodeText, FirstCharsNeverEndsInsideASequence) {
    const struct {
        std::string text;
        std::size_t count;
        std::string cut;
    } rows[] = {
        {"0123456789abcdef0123", 16, "0123456789abcdef"},
        {"a" + std::string("\u0219\u0219\u0219"), 2, "a\u0219"},
        {"\u0219tefan\U0001F600!", 7, "\u0219tefan\U0001F600"},
        {"short", 16, "short"},
        {"\xe2\x80", 1, "\xe2"},      // a sequence cut short: each byte counts alone
        {"x\xff\u0219", 2, "x\xff"},  // a byte that begins none
        {"", 3, ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(first_chars(r.text, r.count), r.cut) << r.text;
    }
}

TEST(UnicodeText, TrimmedRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    const struct {
        std::string text;
        std::string kept;
    } rows[] = {
        {" \t ana@b.ro\r\n", "ana@b.ro"},
        {"\u00a0\u0218tefan@firma.ro\u00a0", "\u0218tefan@firma.ro"},
        {"\u2003\u3000a b\u202f\u2029", "a b"},
        {"\u00a0\u00a0", ""},
        {"\u200bzero-width is no white space\u200b", "\u200bzero-width is no white space\u200b"},
        {"\xc2 x", "\xc2 x"},  // a broken sequence is kept, with what follows it
    };
    for (const auto& r : rows) {
        EXPECT_EQ(std::string(trimmed(r.text)), r.kept) << r.text;
    }
}

TEST(UnicodeText, FoldedCaseJoinsNamesThatDifferOnlyInLetterCase) {
    EXPECT_EQ(folded_case("\u0218tefan/\u00ceNC\u0102RCARE.PY"),
              folded_case("\u0219tefan/\u00eenc\u0103rcare.py"));
    EXPECT_EQ(folded_case("\u0162AR\u0102"), folded_case("\u0163ar\u0103"));
    EXPECT_NE(folded_case("\u0219"), folded_case("s"));
    EXPECT_NE(folded_case("a\xff"), folded_case("a\xfe"));  // bytes outside UTF-8 stay apart
}
