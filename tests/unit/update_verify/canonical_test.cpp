// Canonical bytes against an independent writer (Python's json module with sorted
// keys, compact separators and raw UTF-8), plus the forms the signatures rely on.
#include "update_verify/update_verify.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::ordered_json;

// arg as one word for /bin/sh: in single quotes, a quote inside written as '\''.
std::string shell_quoted(std::string_view arg) {
    std::string out = "'";
    // The shell has no escape inside single quotes, so a quote has to close the word, add an
    // escaped quote and open it again: a'b becomes 'a'\''b'.
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Picks one to four bytes by the size of the code point; 0x0219, for example, gives 0xC0|8 and
// 0x80|0x19, the bytes C8 99. Nothing here rejects surrogates or values above 0x10FFFF, so callers
// must not pass them.
std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // For 0x1F600 the four parts are 0, 0x1F, 0x18 and 0, which gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Random values built from the characters where writers tend to differ. Keys are
// drawn from the same characters, so sorting meets control characters, characters
// beyond U+FFFF (which UTF-16 order would place before U+E000) and prefixes.
class RandomJson {
public:
    // A fixed seed repeats the same objects on each run with the same standard library, so a
    // reported object number can be looked up again.
    explicit RandomJson(unsigned seed) : rng_(seed) {}

    // max_len counts code points, not bytes, and the length may be 0, so empty strings and empty
    // keys occur too.
    std::string text(std::size_t max_len) {
        // Holds the edges of each UTF-8 length and of JSON escaping. Surrogates are left out
        // because they have no UTF-8 form and would make the writer throw.
        static const std::vector<char32_t> special = {
            0x00,     0x01,   0x08,   0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1B,    0x1F,
            '"',      '\\',   '/',    0x7F,   0x80,   0x9F,   0xA0,   0xE9,   0xFF,    0x0219,
            0x021B,   0x2026, 0x2028, 0x2029, 0xE000, 0xFEFF, 0xFFFD, 0xFFFF, 0x10000, 0x1F600,
            0x10FFFF, 'a',    'Z',    '0',    ' ',    '{',    ':',    ','};
        std::string s;
        const std::size_t len = pick(max_len + 1);
        for (std::size_t i = 0; i < len; ++i) {
            if (pick(3) == 0) {
                // Printable ASCII: 0x20 plus at most 0x5E ends at 0x7E.
                s += utf8(static_cast<char32_t>(0x20 + pick(0x5F)));
            } else {
                s += utf8(special[pick(special.size())]);
            }
        }
        return s;
    }

    ordered_json value(int depth) {
        // At depth 0 only the five scalar draws remain, which ends the recursion. Above that, 5
        // gives an array and 6 or 7 an object.
        switch (pick(depth > 0 ? 8 : 5)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 0;
            case 2: {
                // Includes both ends of the signed 64-bit range. Fractions are not drawn at all,
                // so number formatting is compared for integers only.
                static const std::vector<std::int64_t> ints = {0,           1,         -1,       42,
                                                               -1000000007, INT64_MAX, INT64_MIN};
                return ints[pick(ints.size())];
            }
            case 3:
            case 4:
                return text(12);
            case 5: {
                ordered_json a = ordered_json::array();
                for (std::size_t n = pick(4); n > 0; --n) a.push_back(value(depth - 1));
                return a;
            }
            default:
                return object(depth - 1);
        }
    }

    // Draws up to five members, but a repeated key overwrites the earlier one, so the object may
    // hold fewer. The depth is passed on unchanged because value() takes one off for each nested
    // level.
    ordered_json object(int depth) {
        ordered_json o = ordered_json::object();
        for (std::size_t n = pick(6); n > 0; --n) o[text(6)] = value(depth);
        return o;
    }

private:
    // n must be at least 1, since n - 1 would wrap round for 0.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    std::mt19937 rng_;
};

TEST(CanonicalBytes, EqualPythonsSortedCompactDumpOnRandomObjects) {
    talvero::test::TempDir dir;
    RandomJson gen(20260301);
    std::vector<ordered_json> objects;
    std::string input;
    for (int i = 0; i < 600; ++i) {
        objects.push_back(gen.object(3));
        // Escaping everything outside ASCII lets Python read the input whatever the locale, and
        // makes it decode the characters itself.
        input += objects.back().dump(-1, ' ', /*ensure_ascii=*/true) + "\n";  // plain ASCII lines
    }
    const auto in = dir.path() / "objects.jsonl";
    const auto out = dir.path() / "python.out";
    talvero::test::write_file(in, input);
    // The output is opened in binary and encoded explicitly, so neither the locale nor newline
    // translation can change the bytes compared.
    const std::string script =
        "import json,sys\n"
        "with open(sys.argv[1],encoding='ascii') as f, open(sys.argv[2],'wb') as o:\n"
        "    for line in f:\n"
        "        v=json.loads(line)\n"
        "        "
        "o.write(json.dumps(v,sort_keys=True,separators=(',',':'),ensure_ascii=False).encode()+b'"
        "\\n')\n";
    talvero::test::write_file(dir.path() / "canon.py", script);
    const std::string command = "python3 " + shell_quoted((dir.path() / "canon.py").string()) +
                                " " + shell_quoted(in.string()) + " " + shell_quoted(out.string());
    // Stops here if Python is absent or the script fails, before its output is read.
    ASSERT_EQ(std::system(command.c_str()), 0);

    // Compact output escapes every line feed, so each object is one line.
    std::istringstream expected(talvero::test::read_file(out));
    std::string line;
    std::size_t i = 0;
    std::size_t differing = 0;
    for (; std::getline(expected, line); ++i) {
        // Guards the index below in case there are more lines than objects.
        ASSERT_LT(i, objects.size());
        const std::string ours = update_verify::canonical_bytes(objects[i]);
        // The count rises only for a differing line, because && skips it otherwise. It goes on
        // past 3, so the total is right although only the first three are printed.
        if (ours != line && ++differing <= 3) {
            ADD_FAILURE() << "object " << i << "\n ours:   " << ours << "\n python: " << line;
        }
    }
    // Catches output that ends early, which the loop alone would accept.
    EXPECT_EQ(i, objects.size());
    EXPECT_EQ(differing, 0u);
}

TEST(CanonicalBytes, SignedFormsAndEscapes) {
    struct Case {
        ordered_json value;
        std::string bytes;
    };
    // ordered_json keeps the members as listed, so sorted output must come from canonical_bytes,
    // at nested levels too, while arrays keep their order. The byte 7F stays raw and sits in an
    // ordinary literal because a raw string would not interpret \x7f. U+FFFD sorts before U+1F600
    // by code point; in UTF-16 the surrogate D83D would put the latter first.
    const std::vector<Case> cases = {
        {ordered_json{{"signed_at", "2026-03-01T08:00:00Z"}, {"app_version", "2.4.0"}},
         R"({"app_version":"2.4.0","signed_at":"2026-03-01T08:00:00Z"})"},
        {ordered_json{{"runtime_sha256", ""}, {"runtime_version", "ab12"}, {"app_version", "1"}},
         R"({"app_version":"1","runtime_sha256":"","runtime_version":"ab12"})"},
        {ordered_json{{"b", {{"z", 1}, {"a", ordered_json::array({3, -2, true, nullptr})}}},
                      {"a", false}},
         R"({"a":false,"b":{"a":[3,-2,true,null],"z":1}})"},
        {ordered_json{{"k", std::string("\"\\/\b\f\n\r\t\x1b\x01\x7f")}},
         R"({"k":"\"\\/\b\f\n\r\t\u001b\u0001)"
         "\x7f"
         R"("})"},
        {ordered_json{{"\xF0\x9F\x98\x80", 1}, {"\xEF\xBF\xBD", 2}, {"a/b.png", "\xE2\x80\xA8"}},
         "{\"a/b.png\":\"\xE2\x80\xA8\",\"\xEF\xBF\xBD\":2,\"\xF0\x9F\x98\x80\":1}"},
        {ordered_json::object(), "{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_verify::canonical_bytes(c.value), c.bytes) << c.bytes;
}

TEST(CanonicalBytes, StringWithoutUtf8FormThrows) {
    // The reader itself refuses an escaped lone surrogate, so a fetched manifest
    // holding one is not JSON at all.
    EXPECT_TRUE(ordered_json::parse(R"({"files":{"\ud800":"00"}})", nullptr, false).is_discarded());

    // Held as bytes (the generalised UTF-8 of U+D800, or a stray continuation byte),
    // canonical writing fails instead of signing something else.
    for (const std::string& bad :
         {std::string("\xED\xA0\x80"), std::string("x\x80"), std::string("\xC3")}) {
        // Checked as a value and then as a key, since both are written as strings. The third text,
        // C3, is a lead byte with nothing after it.
        EXPECT_THROW(update_verify::canonical_bytes(ordered_json{{"k", bad}}),
                     nlohmann::json::type_error);
        EXPECT_THROW(update_verify::canonical_bytes(ordered_json{{bad, "v"}}),
                     nlohmann::json::type_error);
    }
}

}  // namespace
