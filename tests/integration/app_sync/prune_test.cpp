// Pruning of stale deliverable files, on a real directory tree.
#include "update/prune.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using talvero::update::prune_stale_files;

namespace {

class TempDir {
public:
    TempDir() {
        path_ =
            fs::temp_directory_path() /
            ("talvero-prune-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A name given in UTF-8, whatever the system's narrow code page.
fs::path utf8(const char* name) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(name)));
}

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

struct Case {
    const char* on_disk;  // relative path of a file placed in app_dir
    const char* listed;   // what the channel lists for it, or nullptr
    bool stays;
};

}  // namespace

TEST(PruneStaleFiles, RemovesOnlyUnlistedDeliverablesOutsidePycache) {
    const std::vector<Case> cases = {
        {"main_user.py", "main_user.py", true},
        {"old_module.py", nullptr, false},
        {"LEGACY.PY", nullptr, false},           // ending in capitals
        {"img/Logo.PNG", "img/logo.png", true},  // listed, case differs on disk
        {"Sub/Mod.py", "sub/mod.py", true},      // folder case differs too
        // A release that changes only the case of non-ASCII letters: a case-insensitive
        // file system (Windows) keeps the file and folder under their earlier names.
        {"ș/șablon.py", "Ș/Șablon.py", true},
        {"Ţară/ÎNCĂRCARE.png", "ţară/încărcare.png", true},
        {"img/old.jpeg", nullptr, false},
        {"img/old.JPG", nullptr, false},
        {"icons/a/b/stale.svg", nullptr, false},
        {"icons/app.ico", nullptr, false},
        {"notes.txt", nullptr, true},  // not a deliverable ending
        {"mod.pyc", nullptr, true},
        {"lib.dll", nullptr, true},
        {"config.json", nullptr, true},
        {"py", nullptr, true},  // a name, not an ending
        {".installed_version.json", nullptr, true},
        {"prefs.json", nullptr, true},
        {"__pycache__/cached.py", nullptr, true},
        {"pkg/__pycache__/deep/cached.png", nullptr, true},
        {"pkg/__init__.py", "pkg/__init__.py", true},
    };
    TempDir tmp;
    std::set<std::string> served;
    for (const Case& c : cases) {
        touch(tmp.path() / utf8(c.on_disk));
        if (c.listed) {
            served.insert(c.listed);
        }
    }

    prune_stale_files(tmp.path(), served);

    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(tmp.path() / utf8(c.on_disk)), c.stays) << c.on_disk;
    }
    // Folders are never removed, also when pruning emptied them.
    EXPECT_TRUE(fs::is_directory(tmp.path() / "icons/a/b"));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "img"));
}

TEST(PruneStaleFiles, NeverFollowsALinkedFolderOutOfAppDir) {
    TempDir tmp;
    const fs::path app = tmp.path() / "app";
    const fs::path outside = tmp.path() / "elsewhere";
    touch(outside / "victim.py");
    touch(app / "main_user.py");
    fs::create_directory_symlink(outside, app / "linked");

    prune_stale_files(app, {"main_user.py"});

    EXPECT_TRUE(fs::exists(outside / "victim.py"));
    EXPECT_TRUE(fs::exists(app / "main_user.py"));
}

TEST(PruneStaleFiles, MissingAppDirIsNothingToDo) {
    TempDir tmp;
    EXPECT_NO_THROW(prune_stale_files(tmp.path() / "absent", {"main_user.py"}));
    EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
}
