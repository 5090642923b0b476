// Base directory, running executable, line end and environment on Windows.
#include "cross_support.h"

#include "platform/letter_case.h"
#include "platform/system.h"
#include "platform/windows/utf.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;
using platform::win::to_utf8;

TEST(WindowsSystem, TextLineEndIsCrLf) {
    EXPECT_EQ(platform::text_line_end(), "\r\n");
}

// Names the file system takes as one must fold to one key, beyond ASCII too.
TEST(WindowsSystem, LowerCaseFollowsTheSystemTablesBeyondAscii) {
    // Full 32-bit code points: cutting U+1F600 to 16 bits would give 0xF600 and fail its row.
    // 0xDC85 is written as a number because a character literal cannot name a surrogate.
    const struct {
        char32_t in, out;
    } rows[] = {
        {U'A', U'a'},           {U'z', U'z'},           {U'\u0218', U'\u0219'},  // Ș
        {U'\u021A', U'\u021B'}, {U'\u00CE', U'\u00EE'}, {U'\u0102', U'\u0103'},  // Ț Î Ă
        {U'\u0414', U'\u0434'}, {U'1', U'1'},           {U'\U0001F600', U'\U0001F600'},
        {0xDC85, 0xDC85},  // a byte outside UTF-8, as decoded, stays itself
    };
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<unsigned>(platform::lower_case(r.in)), static_cast<unsigned>(r.out))
            << std::hex << static_cast<unsigned>(r.in);
    }
}

// An empty string sets the variable to nothing, while nullopt takes it away; the rows need both.
// The last field picks which of the two comparisons is made.
struct BaseCase {
    const char* name;
    std::optional<std::wstring> appdata;
    std::optional<std::wstring> userprofile;  // nullopt: removed too
    bool expect_appdata;
};

TEST(WindowsSystem, BaseDirectoryIsAppdataElseTheProfileFolder) {
    // Read before the loop changes the variable, so it remains the expected folder even in the row
    // that removes USERPROFILE.
    const auto profile = variable(L"USERPROFILE");
    ASSERT_TRUE(profile && !profile->empty()) << "Wine sets USERPROFILE for the prefix's user";
    // 3 + 300 + 8 = 311 characters, over the 260 of MAX_PATH. The test creates no such folder, so
    // the answer must not depend on its existence.
    const std::wstring long_appdata = L"C:\\" + std::wstring(300, L'd') + L"\\Roaming";
    const BaseCase cases[] = {
        {"plain", L"C:\\Users\\Ana Maria\\AppData\\Roaming", profile, true},
        {"non-ASCII", L"C:\\Users\\\u0218tefan \u0103\u00ee\\AppData\\Roaming", profile, true},
        {"beyond MAX_PATH", long_appdata, profile, true},
        {"empty counts as unset", L"", profile, false},
        {"unset", std::nullopt, profile, false},
        // The profile folder is the shell's, not only the variable's.
        {"unset, no USERPROFILE either", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables must be in place before base_directory is called, and they last for one
        // row.
        ScopedVariable appdata(L"APPDATA", c.appdata);
        ScopedVariable userprofile(L"USERPROFILE", c.userprofile);
        const fs::path base = platform::base_directory();
        if (c.expect_appdata) {
            // Compares the exact text, so the value must come back unchanged. Rows that expect
            // APPDATA have a value, which makes the dereference valid.
            EXPECT_EQ(base.native(), *c.appdata);
        } else {
            std::error_code ec;
            // Compares the folders themselves and not their spelling. With the error code a
            // missing folder gives false and a failed check instead of an exception.
            EXPECT_TRUE(fs::equivalent(base, *profile, ec)) << to_utf8(base.native());
        }
    }
}

TEST(WindowsSystem, RunningExecutableIsThisProgram) {
    const fs::path exe = platform::running_executable();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(fs::is_regular_file(exe));
    // Tied to the file name of the test program; renaming that program means changing this line.
    EXPECT_EQ(exe.filename().native(), L"talvero_platform_cross_test.exe");
}

TEST(WindowsSystem, CurrentEnvironmentHoldsVariablesAsUtf8) {
    // The value holds an equals sign of its own, so an entry cut at the wrong one would not match.
    const std::wstring value = L"\u0218tefan \u0103=b \u20ac";
    const std::string entry = "TALVERO_PROBE=" + to_utf8(value);
    {
        ScopedVariable probe(L"TALVERO_PROBE", value);
        const auto env = platform::current_environment();
        // Exactly one: the variable must be neither missing nor listed twice.
        EXPECT_EQ(std::count(env.begin(), env.end(), entry), 1);
        // A search from position 0 is a prefix test. It shows that the rest of the environment is
        // there beside the probe.
        EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) {
            return e.rfind("SystemRoot=", 0) == 0;
        }));
    }
    const auto env = platform::current_environment();
    EXPECT_EQ(std::count(env.begin(), env.end(), entry), 0);
}

// Windows variable names ignore letter case: setting one replaces it in any case,
// and the hidden "=C:" entries are left alone.
TEST(WindowsSystem, SettingAVariableReplacesItInAnyLetterCase) {
    // Two spellings of the name are present and both must go. TALVERO_SESSION_X only begins like
    // it and must stay, so whole names have to be compared.
    const std::vector<std::string> before = {"=C:=C:\\work", "Talvero_Session=old", "PATH=x",
                                             "TALVERO_SESSION_X=1", "talvero_session=older"};
    const std::vector<std::string> after = {"=C:=C:\\work", "PATH=x", "TALVERO_SESSION_X=1",
                                            "TALVERO_SESSION=new"};
    // Vectors compare in order: the kept entries hold their places and the new one comes last,
    // spelled as the caller gave it.
    EXPECT_EQ(platform::with_variable(before, "TALVERO_SESSION", "new"), after);
}

}  // namespace
}  // namespace talvero::test
