// The path bound on Windows: the longest file and folder paths it accepts can be
// created, one unit more is refused.
#include "cross_support.h"

#include "platform/path_limit.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;

// A path under base padded with one folder and one file name to exactly the given
// lengths (UTF-16 units), the folder's own length first.
fs::path padded(const fs::path& base, std::size_t folder_units, std::size_t file_units) {
    const std::size_t base_units = base.native().size() + 1;
    fs::path folder = base / std::wstring(folder_units - base_units, L'd');
    return folder / std::wstring(file_units - folder_units - 1, L'\u0219');
}

TEST(PathLimit, TheLongestAcceptedPathsCanBeCreated) {
    TempDir temp;
    const fs::path at_bound = padded(temp.path(), 247, 259);
    ASSERT_EQ(at_bound.parent_path().native().size(), 247u);
    ASSERT_EQ(at_bound.native().size(), 259u);
    EXPECT_TRUE(platform::path_fits(at_bound));
    fs::create_directories(at_bound.parent_path());
    { std::ofstream(at_bound, std::ios::binary) << "x"; }
    EXPECT_EQ(read_file(at_bound), "x");
}

TEST(PathLimit, OneUnitMoreIsRefused) {
    TempDir temp;
    EXPECT_FALSE(platform::path_fits(padded(temp.path(), 247, 260)));
    EXPECT_FALSE(platform::path_fits(padded(temp.path(), 248, 259)));
    EXPECT_TRUE(platform::path_fits(padded(temp.path(), 100, 259)));
}

// With the system's long-path setting on (HKLM\...\FileSystem\LongPathsEnabled), a
// path of 300 units passes, and so does one of 320 with a 250-unit folder; a
// component past 255 never does.
TEST(PathLimit, TheSystemsLongPathSettingLiftsTheClassicLimit) {
    const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Control\\FileSystem";
    DWORD before = 0;
    DWORD size = sizeof before;
    const bool had = RegGetValueW(HKEY_LOCAL_MACHINE, key, L"LongPathsEnabled", RRF_RT_REG_DWORD,
                                  nullptr, &before, &size) == ERROR_SUCCESS;
    const DWORD on = 1;
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"LongPathsEnabled", REG_DWORD, &on, sizeof on),
        ERROR_SUCCESS);
    TempDir temp;
    const fs::path deep = padded(temp.path(), 250, 320);
    const bool fits = platform::path_fits(deep);
    const bool fits_300 = platform::path_fits(padded(temp.path(), 200, 300));
    const bool long_component = platform::path_fits(temp.path() / std::wstring(256, L'n'));
    if (had) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"LongPathsEnabled", REG_DWORD, &before,
                        sizeof before);
    } else {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, L"LongPathsEnabled");
    }
    EXPECT_TRUE(fits);
    EXPECT_TRUE(fits_300);
    EXPECT_FALSE(long_component);
    EXPECT_FALSE(platform::path_fits(padded(temp.path(), 200, 300))) << "the setting is off again";
}

}  // namespace
}  // namespace talvero::test
