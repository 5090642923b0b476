/*
 * Checks where an installation lives and how its folder is made. One base folder yields all the
 * paths, given directly to under() or found by from_environment() in APPDATA and HOME. Those
 * variables belong to the whole process, so EnvGuard restores them after each case. The other
 * tests use real files in a temporary folder to see what create_install_dir makes, leaves alone or
 * refuses, and when an installation counts as present.
 */
#include "common/layout.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using talvero::InstallLayout;
using talvero::test::TempDir;

namespace {

// Sets or unsets one variable for the life of the guard, then restores it.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied at once, because the pointer from getenv may no longer hold once the variable is
        // changed. A variable that was not set leaves old_ without a value, which is not the same
        // as set but empty.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, perhaps after another guard had set it.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(InstallLayout, AllSixPathsHangOffTheBase) {
    const auto l = InstallLayout::under("/base/dir");
    EXPECT_EQ(l.install_dir, fs::path("/base/dir/TalveroUser"));
    EXPECT_EQ(l.runtime_dir, fs::path("/base/dir/TalveroUser/runtime"));
    EXPECT_EQ(l.app_dir, fs::path("/base/dir/TalveroUser/app"));
    EXPECT_EQ(l.prefs_file, fs::path("/base/dir/TalveroUser/prefs.json"));
    EXPECT_EQ(l.version_file, fs::path("/base/dir/TalveroUser/installed_version.json"));
    // The data folder stands beside the install folder, not inside it.
    EXPECT_EQ(l.data_dir, fs::path("/base/dir/Talvero"));
    EXPECT_EQ(l.python_exe(), fs::path("/base/dir/TalveroUser/runtime/python.exe"));
    EXPECT_EQ(l.main_user_py(), fs::path("/base/dir/TalveroUser/app/main_user.py"));
}

TEST(InstallLayout, BaseIsAppdataWhenSetElseHome) {
    struct Case {
        const char* name;
        std::optional<std::string> appdata;
        std::string home;
        fs::path base;
    };
    const Case cases[] = {
        {"appdata set", "/data/roaming", "/home/ana", "/data/roaming"},
        {"appdata unset", std::nullopt, "/home/ana", "/home/ana"},
        // Windows has no empty variables: an empty APPDATA counts as unset rather
        // than placing the installation in the working folder.
        {"appdata empty", "", "/home/ana", "/home/ana"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both guards end with the loop's turn, so each case starts from the original environment.
        // No value removes APPDATA, while "" sets it to an empty string.
        EnvGuard appdata("APPDATA", c.appdata);
        EnvGuard home("HOME", c.home);
        const auto l = InstallLayout::from_environment();
        EXPECT_EQ(l.install_dir, c.base / "TalveroUser");
        EXPECT_EQ(l.data_dir, c.base / "Talvero");
    }
}

TEST(CreateInstallDir, CreatesMissingParentsButNotTheDataDir) {
    TempDir tmp;
    // Neither "a" nor "b" exists yet. Only the install folder and its parents are made; the
    // runtime, app and data folders are left to others.
    const auto l = InstallLayout::under(tmp / "a" / "b");
    talvero::create_install_dir(l);
    EXPECT_TRUE(fs::is_directory(l.install_dir));
    EXPECT_FALSE(fs::exists(l.data_dir));
    EXPECT_FALSE(fs::exists(l.runtime_dir));
    EXPECT_FALSE(fs::exists(l.app_dir));
}

TEST(CreateInstallDir, AnExistingDirectoryIsLeftUntouched) {
    TempDir tmp;
    const auto l = InstallLayout::under(tmp.path());
    talvero::test::write_file(l.prefs_file, R"({"email": "a@b.ro"})");
    talvero::test::write_file(l.app_dir / "main_user.py", "print(1)\n");
    // A day back, so that any rewrite would show as a newer time.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(l.prefs_file, old);
    // Set after the files are written, because adding an entry to a folder renews the folder's own
    // time.
    fs::last_write_time(l.install_dir, old);

    talvero::create_install_dir(l);

    EXPECT_EQ(talvero::test::read_file(l.prefs_file), R"({"email": "a@b.ro"})");
    EXPECT_EQ(talvero::test::read_file(l.app_dir / "main_user.py"), "print(1)\n");
    EXPECT_EQ(fs::last_write_time(l.prefs_file), old);
    // An unchanged folder time shows that nothing was added to it or removed from it, not even
    // briefly.
    EXPECT_EQ(fs::last_write_time(l.install_dir), old);
}

TEST(CreateInstallDir, FailsWhenTheDirectoryCannotBeMade) {
    TempDir tmp;
    talvero::test::write_file(tmp / "file", "x");
    talvero::test::write_file(tmp / "as_file" / "TalveroUser", "x");
    const fs::path bases[] = {
        tmp / "file",            // a parent is a regular file
        tmp / "file" / "below",  // deeper under it
        tmp / "as_file",         // INSTALL_DIR itself is a regular file
    };
    for (const auto& base : bases) {
        SCOPED_TRACE(base.string());
        // It must be the file-system library's own exception, which can carry the path and the
        // error code.
        EXPECT_THROW(talvero::create_install_dir(InstallLayout::under(base)), fs::filesystem_error);
    }
}

// The same layout object answers false, false, true and false as files come and go, so the answer
// has to come from the disk at each call. Empty files are enough: their content is not looked at.
TEST(InstallationPresent, NeedsBothEntryFilesEachTime) {
    TempDir tmp;
    const auto l = InstallLayout::under(tmp.path());
    EXPECT_FALSE(l.installation_present());
    talvero::test::write_file(l.python_exe(), "");
    EXPECT_FALSE(l.installation_present());
    talvero::test::write_file(l.main_user_py(), "");
    EXPECT_TRUE(l.installation_present());
    fs::remove(l.python_exe());
    EXPECT_FALSE(l.installation_present());
}
