// Names from the storage service and from archives, and where they may place files.
#include "update/safe_paths.h"

#include <gtest/gtest.h>

#include <string>

using talvero::update::contained_entry_path;
using talvero::update::is_safe_relative_path;

// Sets two ways of handling a doubtful name side by side: is_safe_relative_path only judges a name
// and refuses it whole, while contained_entry_path rewrites it into a path under the given root.
// The tests are tables of names and expected results, so a new spelling is one more row. They work
// on strings alone: the root is never created and no file is written.
TEST(SafeRelativePath, AcceptsOnlyPlainRelativeNames) {
    const struct {
        const char* rel;
        bool safe;
    } cases[] = {
        {"main_user.py", true}, {"a/b.png", true},   {"...", true},
        {"a.b/c..d.py", true},  {"", false},         {"/abs.py", false},
        {"C:/x.py", false},     {"C:x.py", false},   {"a/C:x.py", false},
        {"a\\b.py", false},     {"..\\x.py", false}, {"a//b.py", false},
        {"./a.py", false},      {"a/./b.py", false}, {"../x.py", false},
        {"a/../b.py", false},   {"a/..", false},     {"a/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_relative_path(c.rel), c.safe) << '"' << c.rel << '"';
    }
}

TEST(ContainedEntryPath, EveryNameLandsInsideTheRoot) {
    const std::filesystem::path root = "/r/runtime.new";
    const struct {
        const char* name;
        const char* inside;  // expected path under root; "" for nothing
    } cases[] = {
        {"python.exe", "python.exe"},
        {"Lib/os.py", "Lib/os.py"},
        {"Lib/", "Lib"},
        {"/etc/passwd", "etc/passwd"},
        {"//server/share/x", "server/share/x"},
        {"C:/Windows/x.dll", "Windows/x.dll"},
        {"C:evil.txt", "evil.txt"},
        {"a/D:/b.txt", "a/b.txt"},
        {"../../outside.txt", "outside.txt"},
        {"a/../../b.txt", "a/b.txt"},
        {"a\\..\\..\\b.txt", "a/b.txt"},
        {"./a//b", "a/b"},
        {"../", ""},
        {"/", ""},
    };
    for (const auto& c : cases) {
        const std::filesystem::path got = contained_entry_path(root, c.name);
        // An empty path means "place nothing" and needs its own check, since root / "" is the root
        // with a trailing separator, not an empty path.
        if (*c.inside == '\0') {
            EXPECT_TRUE(got.empty()) << c.name << " -> " << got;
        } else {
            EXPECT_EQ(got, root / c.inside) << c.name;
        }
    }
}

// The names with a NUL pass their length: 12 letters, the NUL and the x make 14. Built from the
// bare literal, the string would end at the NUL as plain "main_user.py", which is a safe name.
TEST(SafeRelativePath, RefusesControlCharacters) {
    // A NUL would cut the name (and its .part name) short in the OS calls.
    const std::string names[] = {std::string("main_user.py\0x", 14),
                                 std::string("\0", 1),
                                 "a\tb.py",
                                 "a/b\n.png",
                                 "x\x7f.py",
                                 "\x1b[1m.py"};
    for (const std::string& rel : names) {
        EXPECT_FALSE(is_safe_relative_path(rel)) << rel.size() << " bytes";
    }
}
