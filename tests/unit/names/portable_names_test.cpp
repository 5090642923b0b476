// The portable-name rule: each kind of name some OS cannot hold, beside the
// neighbours every OS holds, on its own and as pairs of names in one map.
#include "update_verify/portable_names.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using update_verify::name_fault;
using update_verify::names_fault;
using update_verify::publishing_fault;

struct NameRow {
    const char* what;
    // A std::string rather than a C string, because one row has a NUL inside; that row gives its
    // length, 6, so the text is not cut after the "a".
    std::string name;
    bool refused;
};

TEST(PortableNames, EachNameOnItsOwn) {
    // The limit is 255 bytes for one component, not for the path. The last row adds a two-byte
    // letter to 254 x's: 255 characters but 256 bytes, so it is refused only if bytes are counted.
    const std::string long_component(255, 'x');
    // For device names, what counts is the part of a component before its first dot, without
    // trailing spaces and in any case: "nul .txt" gives nul and is refused, while "x.con" gives x
    // and passes. Folders are held to the same rules as the file at the end, hence the rows such
    // as "aux/x.py" and "dir./a.py".
    const std::vector<NameRow> rows = {
        {"a plain module", "main_user.py", false},
        {"a file in a folder", "imagini/logo.png", false},
        {"device con", "con", true},
        {"device with an extension", "con.py", true},
        {"device with two extensions", "nul.tar.gz", true},
        {"device in capitals", "AUX.txt", true},
        {"device as a folder", "aux/x.py", true},
        {"device deeper down", "a/b/Prn.py", true},
        {"device before trailing spaces", "nul .txt", true},
        {"com1", "com1.py", true},
        {"com9", "COM9", true},
        {"lpt1", "lpt1.log", true},
        {"lpt9", "x/LPT9.py", true},
        {"com with a superscript digit", "com\xC2\xB9.py", true},
        {"conin$", "CONIN$.txt", true},
        {"console.py holds a device name only as its start", "console.py", false},
        {"com10 is no device", "com10.py", false},
        {"lpt is no device", "lpt.py", false},
        {"a device name after the first dot", "x.con", false},
        {"nul inside a name", "nully.py", false},
        {"trailing dot", "a.py.", true},
        {"trailing space", "b.py ", true},
        {"trailing dot of a folder", "dir./a.py", true},
        {"trailing space of a folder", "dir /a.py", true},
        {"a leading space is kept by every OS", " a.py", false},
        {"a leading dot", ".hidden.py", false},
        {"alternate data stream", "c.py:stream", true},
        {"less than", "a<b.py", true},
        {"greater than", "a>b.py", true},
        {"quotation mark", "a\"b.py", true},
        {"vertical bar", "a|b.py", true},
        {"question mark", "a?.py", true},
        {"asterisk", "*.py", true},
        {"backslash", "a\\b.py", true},
        {"NUL", std::string("a\0b.py", 6), true},
        {"tab", "a\tb.py", true},
        {"DEL", "a\x7f.py", true},
        {"C1 next line", "a\xC2\x85.py", true},
        {"not UTF-8", "a\xFF.py", true},
        {"a lone surrogate in UTF-8", "a\xED\xA0\x80.py", true},
        {"empty", "", true},
        {"leading slash", "/etc/x.py", true},
        {"empty component", "a//b.py", true},
        {"dot component", "a/./b.py", true},
        {"dot-dot component", "a/../b.py", true},
        {"Romanian letters", "\xC8\x99tiin\xC8\x9B\xC4\x83.py", false},
        {"a 255-byte component", long_component, false},
        {"a 256-byte component", long_component + "y", true},
        {"255 bytes of two-byte letters are 128 letters", std::string(254, 'x') + "\xC8\x99", true},
    };
    for (const auto& row : rows) {
        // The result is empty for an accepted name and otherwise holds the reason, which the
        // failure message prints.
        const auto fault = name_fault(row.name);
        EXPECT_EQ(fault.has_value(), row.refused)
            << row.what << ": " << (fault ? *fault : std::string("accepted"));
    }
}

struct PairRow {
    const char* what;
    std::vector<std::string> names;
    bool refused;
};

// Two names clash when they are equal after case folding and Unicode normalization, and folders
// count as well as files. "Lib/a.py" and "lib/b.py" are different files, but their folders would
// merge where case is ignored.
TEST(PortableNames, NamesThatOneFileSystemTakesForTheSame) {
    // U+0218 decomposes to S and U+0326, so nfc and nfd are the same text in different bytes.
    // nfd_lower also differs in case, so matching it needs folding as well as normalization.
    const std::string nfc = "\xC8\x98tefan.py";                     // "Ștefan.py", precomposed Ș
    const std::string nfd = "S\xCC\xA6tefan.py";                    // S + combining comma below
    const std::string nfd_lower = "s\xCC\xA6tefan.py";              // s + combining comma below
    const std::string e_acute = "caf\xC3\xA9.py";                   // é precomposed
    const std::string e_combining = "cafe\xCC\x81.py";              // e + combining acute
    // U+AC00 is the first precomposed syllable and decomposes to U+1100 U+1161. Hangul is composed
    // by arithmetic rather than from table entries, so it needs a row of its own.
    const std::string hangul = "\xEA\xB0\x80.py";                   // U+AC00, one syllable
    const std::string hangul_jamo = "\xE1\x84\x80\xE1\x85\xA1.py";  // U+1100 U+1161
    // Lower-casing alone leaves final sigma U+03C2 and sigma U+03C3 apart; case folding maps both
    // to U+03C3. Cyrillic U+0430 only looks like Latin a and has no such mapping, so that pair
    // stays two names. In the rows with "a.py/b.py" one path would have to be both a file and a
    // folder.
    const std::vector<PairRow> rows = {
        {"a.py beside b.py", {"a.py", "b.py"}, false},
        {"D.py beside d.py", {"D.py", "d.py"}, true},
        {"folders that differ in case", {"Lib/a.py", "lib/b.py"}, true},
        {"one folder, two files", {"lib/a.py", "lib/b.py"}, false},
        {"NFC beside NFD", {nfc, nfd}, true},
        {"NFD capital beside NFD small", {nfd, nfd_lower}, true},
        {"é precomposed beside e and a combining acute", {e_acute, e_combining}, true},
        {"a Hangul syllable beside its jamo", {hangul, hangul_jamo}, true},
        {"Greek final sigma beside sigma",
         {"\xCF\x82.py", "\xCF\x83.py"},  // ς, σ
         true},
        {"Cyrillic beside Latin that looks alike", {"\xD0\xB0.py", "a.py"}, false},
        {"Ș beside S", {nfc, "Stefan.py"}, false},
        {"a file that is also a folder", {"a.py", "a.py/b.py"}, true},
        {"a file that is a folder of another in other case", {"A.py/b.py", "a.py"}, true},
        {"names that only share a beginning", {"ab.py", "abc.py", "ab/c.py"}, false},
    };
    for (const auto& row : rows) {
        const auto fault = names_fault(row.names);
        EXPECT_EQ(fault.has_value(), row.refused)
            << row.what << ": " << (fault ? fault->name + " " + fault->reason : "accepted");
    }
}

TEST(PortableNames, CanonicalOrderOfMarksDoesNotMakeTwoNames) {
    // a + dot below (class 220) + acute (230), in both orders: one name to NFC.
    const std::string one = "a\xCC\xA3\xCC\x81.py";
    // Normalization sorts neighbouring marks by class, so 230, 220 becomes 220, 230 and this name
    // equals the one above. In NFC both are U+1EA1 followed by U+0301.
    const std::string other = "a\xCC\x81\xCC\xA3.py";
    EXPECT_TRUE(names_fault(std::vector<std::string>{one, other}));
    // Two marks of one class keep their order: these are two names.
    const std::string acute_grave = "a\xCC\x81\xCC\x80.py";
    // Both marks are of class 230, so sorting leaves them in place: NFC gives U+00E1 U+0300 for
    // one name and U+00E0 U+0301 for the other.
    const std::string grave_acute = "a\xCC\x80\xCC\x81.py";
    EXPECT_FALSE(names_fault(std::vector<std::string>{acute_grave, grave_acute}));
}

TEST(PortableNames, TheFaultNamesTheFileAndItsPartner) {
    // The later name of the pair is the one reported, and the reason quotes the earlier one, so a
    // reader learns both.
    const auto fault = names_fault(std::vector<std::string>{"x/D.py", "x/d.py"});
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->name, "x/d.py");
    EXPECT_NE(fault->reason.find("x/D.py"), std::string::npos) << fault->reason;

    // These two do not clash with each other: names_fault also applies the rule for single names,
    // and passes over the good one to report the bad.
    const auto own = names_fault(std::vector<std::string>{"ok.py", "aux/x.py"});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->name, "aux/x.py");
    EXPECT_NE(own->reason.find("aux"), std::string::npos) << own->reason;
}

// The lengths are 100 + 1 + 56 + 3 = 160 units, exactly the bound, and 161 with one more n. Both
// components stay far below 255 bytes, so only the whole length can make the difference.
TEST(PortableNames, ThePublisherAlsoBoundsTheWholeName) {
    const std::string folder(100, 'f');
    const std::string at_bound = folder + "/" + std::string(56, 'n') + ".py";  // 160 units
    const std::string past_bound = folder + "/" + std::string(57, 'n') + ".py";
    EXPECT_EQ(update_verify::utf16_units(at_bound), update_verify::MAX_PUBLISHED_PATH_UNITS);
    EXPECT_FALSE(publishing_fault(std::vector<std::string>{at_bound}));
    EXPECT_TRUE(publishing_fault(std::vector<std::string>{past_bound}));
    // The launcher's own check leaves the whole length to the install folder.
    EXPECT_FALSE(names_fault(std::vector<std::string>{past_bound}));
    // Beyond the Basic Multilingual Plane a character is two UTF-16 units.
    EXPECT_EQ(update_verify::utf16_units("\xF0\x9F\x98\x80\xC8\x99z"), 4u);
}

TEST(PortableNames, AFileMapIsPortableOnlyWhenAllItsNamesAre) {
    using nlohmann::ordered_json;
    // The keys are the file names. Values as short as "aa" pass, so this check does not ask for a
    // full digest.
    EXPECT_TRUE(
        update_verify::portable_file_map(ordered_json{{"main_user.py", "aa"}, {"lib/x.py", "bb"}}));
    EXPECT_FALSE(update_verify::portable_file_map(
        ordered_json{{"main_user.py", "aa"}, {"Main_User.py", "bb"}}));
    EXPECT_FALSE(update_verify::portable_file_map(ordered_json{{"lpt3.py", "aa"}}));
    // An array has no names to check and gives false, not an exception.
    EXPECT_FALSE(update_verify::portable_file_map(ordered_json::array()));
}

}  // namespace
