/*
 * Checks the JSON form that is written and read back: one line of ASCII with the members in their
 * given order, and a parser that answers bad input with an empty optional. Values go through
 * to_launcher_json and back through parse_json, so writer and reader check each other. The parser
 * is also held against nlohmann's own on the same texts. The last tests use real files, where a
 * failed write throws and a failed read gives nothing.
 */
#include "common/json_form.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>

using Json = nlohmann::ordered_json;
using talvero::parse_json;
using talvero::to_launcher_json;

TEST(LauncherJson, WritesOneAsciiLineInRecordOrder) {
    struct Case {
        const char* name;
        Json value;
        std::string text;
    };
    // The surrogate pair stands for U+1F600: less 0x10000 that is 0xF600, whose upper ten bits
    // give d83d and lower ten de00. 9007199254740993 is 2^53 + 1, which a double cannot hold, and
    // the last integer is the largest of 64 bits, so neither may pass through floating point.
    const Case cases[] = {
        {"member order kept, not sorted", Json::parse(R"({"zeta": 1, "alpha": 2, "mid": 3})"),
         R"({"zeta": 1, "alpha": 2, "mid": 3})"},
        {"nested objects and arrays",
         Json::parse(R"({"a": {"b": [1, {"c": [[], {}]}]}, "d": [true, false, null]})"),
         R"({"a": {"b": [1, {"c": [[], {}]}]}, "d": [true, false, null]})"},
        {"empty object", Json::object(), "{}"},
        {"empty array", Json::array(), "[]"},
        {"empty string", Json(""), R"("")"},
        {"control characters and quotes", Json(std::string("\x01\b\f\n\r\t\x1f\"\\/", 10)),
         R"("\u0001\b\f\n\r\t\u001f\"\\/")"},
        {"non-ASCII e-mail", Json::parse(R"({"email": "ană@exemplu.ro"})"),
         R"({"email": "an\u0103@exemplu.ro"})"},
        {"non-ASCII member name", Json::parse(R"({"ș": "ț"})"), R"({"\u0219": "\u021b"})"},
        {"beyond U+FFFF as a lower-case surrogate pair", Json("\xF0\x9F\x98\x80"),
         R"("\ud83d\ude00")"},
        {"U+FFFF itself", Json("\xEF\xBF\xBF"), R"("\uffff")"},
        {"integers", Json::parse("[0, -12, 9007199254740993, 18446744073709551615]"),
         "[0, -12, 9007199254740993, 18446744073709551615]"},
        {"fractions", Json::parse("[3.5, -0.25, 0.1, 1e100]"), "[3.5, -0.25, 0.1, 1e+100]"},
        {"top-level true", Json(true), "true"},
        {"top-level null", Json(nullptr), "null"},
        {"top-level number", Json(-7), "-7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = to_launcher_json(c.value);
        EXPECT_EQ(text, c.text);
        // Taken as unsigned char, because a byte from 0x80 up is negative where char is signed and
        // would pass the comparison.
        for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << "not ASCII";
        const auto back = parse_json(text);
        ASSERT_TRUE(back.has_value());
        // An ordered_json object compares its members in sequence, so a changed order fails here
        // too.
        EXPECT_EQ(*back, c.value);
    }
}

TEST(LauncherJson, ParsesOnlyValidJson) {
    struct Case {
        const char* text;
        const char* compact;  // nullptr: not JSON
    };
    // The compact text comes from dump(), which puts no spaces and leaves U+0103 as its two UTF-8
    // bytes.
    const Case cases[] = {
        {R"({"a": 1, "a": 2})", R"({"a":2})"},  // a duplicate keeps its last value
        {R"("\u0103")", "\"\xC4\x83\""},
        {R"("\ud800")", nullptr},  // lone surrogate
        {"\"\xC3\"", nullptr},     // cut UTF-8 sequence
        {"{\"a\": 1", nullptr},
        {"", nullptr},
        {"not json", nullptr},
        {"[1, 2]", "[1,2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = parse_json(c.text);
        if (!c.compact) {
            EXPECT_FALSE(v.has_value());
        } else {
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(v->dump(), c.compact);
        }
    }
}

// parse_json builds its values itself, with a hash index of the member names of a
// large object: what it gives must be what nlohmann's own parser gives, member order
// and repeated names (first place, last value) included, for small and large objects.
TEST(LauncherJson, ParsesAsNlohmannsOwnParserDoes) {
    // 40 members share the 25 names k0 to k24, so k0 to k14 come twice. k3 takes 3, then 28, then
    // the object added at the end, and keeps its fourth place. The k3 inside that object belongs
    // to another level and must not be mixed up with it.
    std::string large = "{";
    for (int i = 0; i < 40; ++i)
        large += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ", ";
    large += "\"k3\": {\"inner\": [1, {\"k3\": 2, \"k3\": 3}]}, \"k0\": null}";
    // 30 sibling objects with the same names: what is known of one object's names must not carry
    // over to the next.
    std::string nested = "[";
    for (int i = 0; i < 30; ++i) nested += large + ", ";
    nested += "{}]";
    std::string deep_repeats = "{";
    for (int i = 0; i < 20; ++i) deep_repeats += "\"x" + std::to_string(i) + "\": " + large + ", ";
    // Repeats names after large objects have been parsed in between: x5 and x19 change type, and
    // x0 gets a second large object.
    deep_repeats += "\"x5\": [], \"x19\": \"last\", \"x0\": " + large + "}";
    const std::string texts[] = {
        large,
        nested,
        deep_repeats,
        R"({"a": {"b": 1}, "a": 2})",               // an object replaced by a scalar
        R"({"a": 2, "a": {"b": [1, 2]}, "c": 3})",  // and the other way round
        R"([{"a": 1, "a": 2}, {"a": 3}, []])",
        R"("text")",
        "17",
        large.substr(0, large.size() - 1),  // cut short: not JSON
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        // With exceptions turned off, nlohmann returns a discarded value for text that is not
        // JSON.
        const Json reference = Json::parse(text, nullptr, false);
        const auto ours = parse_json(text);
        ASSERT_EQ(ours.has_value(), !reference.is_discarded());
        if (ours) {
            EXPECT_EQ(ours->dump(), reference.dump());  // dump() keeps the member order
        }
    }
}

TEST(LauncherJson, FileWriteReplacesContentAndAFailedOneLeavesTheOldFile) {
    talvero::test::TempDir tmp;
    const auto file = tmp / "prefs.json";
    // Longer than the new content, so an old tail left behind would show.
    talvero::test::write_file(file, std::string(500, 'x'));
    talvero::write_json_file_in_place(file, Json::parse(R"({"email": "ă"})"));
    EXPECT_EQ(talvero::test::read_file(file), R"({"email": "\u0103"})");

    // Text that is not UTF-8 cannot be written; the file must not be emptied first.
    EXPECT_ANY_THROW(talvero::write_json_file_in_place(file, Json("\xFF")));
    EXPECT_EQ(talvero::test::read_file(file), R"({"email": "\u0103"})");

    // A missing parent folder is an error; it is not created.
    EXPECT_ANY_THROW(talvero::write_json_file_in_place(tmp / "missing" / "f.json", Json::object()));
}

TEST(LauncherJson, ReadsFilesAsJsonOrNothing) {
    talvero::test::TempDir tmp;
    // Raw UTF-8 is read as well as the escaped form that the writer produces.
    talvero::test::write_file(tmp / "ok.json", "{\"email\": \"\xC4\x83\"}");
    talvero::test::write_file(tmp / "bad.json", "{\"email\":");
    ASSERT_TRUE(talvero::read_json_file(tmp / "ok.json").has_value());
    EXPECT_EQ((*talvero::read_json_file(tmp / "ok.json"))["email"], "\xC4\x83");
    EXPECT_FALSE(talvero::read_json_file(tmp / "bad.json").has_value());
    EXPECT_FALSE(talvero::read_json_file(tmp / "missing.json").has_value());
    // On Linux a directory can be opened for reading and only the read itself fails, so checking
    // the opening alone would not be enough.
    EXPECT_FALSE(talvero::read_json_file(tmp.path()).has_value());  // a directory
}
