/*
 * Exercises the cleanup of a leftover launcher executable on a real directory tree under a
 * temporary folder. Each test puts a cleanup_exe value into the preferences file, calls
 * _cleanup_stale_exe with the path of the running program and the install layout, then looks at
 * what is left on disk. Two results are checked together: whether the named file still exists, and
 * whether the key is still in the preferences. A kept key tells a refusal or a failed deletion
 * apart from a path that was merely found missing.
 */
#include "startup/stale_exe.h"

#include "child_process.h"
#include "memory_credential_store.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using talvero::account::PrefsStore;
using talvero::startup::_cleanup_stale_exe;
using talvero::test::read_file;
using talvero::test::write_file;

namespace {

class StaleExe : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so both programs exist afresh every time. The
    // preferences file is not written here; each test writes its own text first.
    void SetUp() override {
        write_file(running, "running launcher");
        write_file(stale, "old launcher");
    }

    // The preferences naming `target`, beside another member that must survive.
    void name_in_prefs(const std::string& target) {
        write_file(file, to_launcher_json_text(target));
    }
    static std::string to_launcher_json_text(const std::string& target) {
        return "{\"email\": \"a@b.ro\", \"cleanup_exe\": " + Json(target).dump() + "}";
    }

    // Members are initialised in declaration order: the paths are built from tmp, and prefs takes
    // both file and *store, so these lines must not be reordered. Destruction runs backwards, so
    // prefs goes before the store it was given.
    talvero::test::TempDir tmp;
    fs::path file = tmp / "TalveroUser" / "prefs.json";
    fs::path running = tmp / "Users" / "Ana" / "AppData" / "Talvero.exe";
    fs::path stale = tmp / "Users" / "Ana" / "Desktop" / "Talvero.exe";
    std::unique_ptr<talvero::platform::CredentialStore> store =
        talvero::platform::make_memory_credential_store();
    PrefsStore prefs{file, *store};
    // Rooted in the same temporary folder, so that cases can place files inside the install
    // folders without touching a real installation.
    talvero::InstallLayout layout = talvero::InstallLayout::under(tmp.path());
};

std::string upper(std::string s) {
    // The unsigned char parameter is needed because std::toupper is undefined for negative values,
    // which a plain char can hold for bytes outside ASCII.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

}  // namespace

TEST_F(StaleExe, WithoutAKeyTheFileIsNotRewritten) {
    const char* contents[] = {
        R"({"email": "a@b.ro"})",
        R"({"email": "a@b.ro", "cleanup_exe": ""})",
        "{ \"cleanup_exe\" : \"\" }\n",  // not in the launcher's form: a rewrite would show
        "not json",
    };
    for (const char* text : contents) {
        SCOPED_TRACE(text);
        write_file(file, text);
        // The file is dated an hour back, so that even a rewrite with identical bytes would show
        // as a newer modification time.
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(file, old);
        _cleanup_stale_exe(prefs, running, layout);
        EXPECT_EQ(read_file(file), text);
        EXPECT_EQ(fs::last_write_time(file), old);
    }
    // With no preferences file at all, the call must not create one.
    fs::remove(file);
    _cleanup_stale_exe(prefs, running, layout);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(StaleExe, TheRunningExecutableIsNeverDeleted) {
    const fs::path ana = tmp / "Users" / "Ana";
    struct Case {
        const char* name;
        std::string named;
        fs::path running_exe;
    };
    // The first four cases vary the spelling in the key, and the last varies the running path, so
    // both sides have to be normalised before they are compared.
    const Case cases[] = {
        {"same path", running.string(), running},
        {"other letter case", upper(running.string()), running},
        {"through a parent-directory step",
         (ana / "Desktop" / ".." / "AppData" / "Talvero.exe").string(), running},
        {"through a . step and doubled slashes", ana.string() + "/./AppData//talvero.EXE", running},
        {"the running path itself not normalised", running.string(),
         ana / "Desktop" / ".." / "AppData" / "TALVERO.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        name_in_prefs(c.named);
        _cleanup_stale_exe(prefs, c.running_exe, layout);
        EXPECT_TRUE(fs::exists(running));
        // This is the stronger check. On a case-sensitive file system the upper-case spelling
        // names no existing file, so the program would survive even if it were not recognised; but
        // then the key would go, as it does for a missing file.
        EXPECT_EQ(read_file(file), to_launcher_json_text(c.named));
    }
}

TEST_F(StaleExe, LetterCaseIsFoldedBeyondAscii) {
    const fs::path dir = tmp / "Ștefan";
    write_file(dir / "Talvero.exe", "running");
    // Differs from the running path in Ș against ș as well as in ASCII letters, so folding only A
    // to Z would not make the two equal.
    name_in_prefs((tmp / "ștefan" / "talvero.exe").string());
    _cleanup_stale_exe(prefs, dir / "Talvero.exe", layout);
    EXPECT_TRUE(fs::exists(dir / "Talvero.exe"));
    // The key stays only if the two paths were taken as the same file; a path judged missing would
    // lose it.
    EXPECT_TRUE(prefs.load_prefs().contains("cleanup_exe"));
}

TEST_F(StaleExe, AStaleFileIsDeletedAndTheKeyRemoved) {
    name_in_prefs(stale.string());
    _cleanup_stale_exe(prefs, running, layout);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_EQ(read_file(file), R"({"email": "a@b.ro"})");
}

TEST_F(StaleExe, NonAsciiFoldersAreHandledLikeAnyOther) {
    const fs::path old_exe = tmp / "Ștefan" / "Desktop" / "Talvero vechi ă.exe";
    write_file(old_exe, "old launcher");
    name_in_prefs(old_exe.string());
    // No file is created at this running path, so the decision has to come from comparing paths,
    // not from opening the running program.
    _cleanup_stale_exe(prefs, tmp / "Ștefan" / "AppData" / "Talvero.exe", layout);
    EXPECT_FALSE(fs::exists(old_exe));
    EXPECT_EQ(read_file(file), R"({"email": "a@b.ro"})");
}

TEST_F(StaleExe, AMissingFileOnlyRemovesTheKey) {
    // Three ways to be missing: no such file, no such folders, and a path leading through a
    // regular file. The last gives a "not a directory" error rather than "not found", and must
    // still count as missing.
    const fs::path missing[] = {
        tmp / "Users" / "Ana" / "Desktop" / "gone.exe",
        tmp / "no" / "such" / "dir" / "Talvero.exe",
        stale / "below-a-file.exe",
    };
    for (const auto& target : missing) {
        SCOPED_TRACE(target.string());
        name_in_prefs(target.string());
        _cleanup_stale_exe(prefs, running, layout);
        EXPECT_EQ(read_file(file), R"({"email": "a@b.ro"})");
        EXPECT_TRUE(fs::exists(stale));
    }
}

TEST_F(StaleExe, OnlyAnOldLauncherIsDeletedAnythingElseOnlyLosesTheKey) {
    // The key names an old launcher on the Desktop; a damaged or planted file
    // can name anything. What is not plausibly that executable stays where it is.
    const fs::path desktop = tmp / "Users" / "Ana" / "Desktop";
    const fs::path documents = tmp / "Users" / "Ana" / "Documents";
    const fs::path contract = documents / "Contract.docx";
    write_file(contract, "contract");
    // The trailing underscore keeps the enumerator from hiding the fixture's file member, which
    // the loop below still reads.
    enum Kind { file_, folder, link_to_contract };
    struct Case {
        const char* name;
        Kind kind;
        // The entry that is created on disk and checked afterwards, even when the key spells its
        // path differently.
        fs::path target;
        fs::path named;  // as written in the key; empty: the target itself
        bool deleted;
    };
    // Only a regular file with an .exe extension outside the install and data folders goes. For
    // the name ".exe" alone, std::filesystem sees a stem and no extension. The TALVEROUSER case
    // shows that the folder comparison ignores letter case too.
    const Case cases[] = {
        {"an .exe on the Desktop", file_, desktop / "Talvero vechi.exe", {}, true},
        {"an .EXE in other letter case", file_, desktop / "TALVERO.Exe", {}, true},
        {"a document", file_, documents / "Raport.docx", {}, false},
        {"a name that only contains .exe", file_, documents / "notes.exe.txt", {}, false},
        {"a name that is only .exe", file_, desktop / ".exe", {}, false},
        {"a folder", folder, documents / "Facturi", {}, false},
        {"a folder named like an executable", folder, desktop / "Talvero-dir.exe", {}, false},
        {"a link named .exe to a document", link_to_contract, desktop / "shortcut.exe", {}, false},
        {"inside the install folder", file_, layout.runtime_dir / "python.exe", {}, false},
        {"inside the install folder, other letter case",
         file_,
         tmp / "TALVEROUSER" / "runtime" / "python.exe",
         {},
         false},
        {"inside the install folder through a parent step", file_, layout.app_dir / "Talvero.exe",
         desktop / ".." / ".." / ".." / ".." / "TalveroUser" / "app" / "Talvero.exe", false},
        {"inside the data folder", file_, layout.data_dir / "old.exe", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == file_) {
            write_file(c.target, "contents");
        } else if (c.kind == folder) {
            // Writing a file inside also brings the folder into being, and its contents later show
            // that nothing within was removed.
            write_file(c.target / "inside.txt", "a file in a folder");
        } else {
            fs::create_directories(c.target.parent_path());
            fs::create_symlink(contract, c.target);
        }
        name_in_prefs((c.named.empty() ? c.target : c.named).string());
        _cleanup_stale_exe(prefs, running, layout);
        // symlink_status looks at the entry itself. fs::exists on the path would follow the link
        // and so report on the document instead.
        EXPECT_EQ(fs::exists(fs::symlink_status(c.target)), !c.deleted);
        if (c.kind == folder) {
            EXPECT_EQ(read_file(c.target / "inside.txt"), "a file in a folder");
        }
        // The key goes in every case here, deleted or not, so a refused path is not tried again on
        // the next call.
        EXPECT_EQ(read_file(file), R"({"email": "a@b.ro"})");
        EXPECT_TRUE(fs::exists(running));
    }
    EXPECT_EQ(read_file(contract), "contract");
}

TEST_F(StaleExe, AnUndeletableFileKeepsTheKey) {
    // An immutable file resists deletion even by root.
    const fs::path chattr = "/usr/bin/chattr";
    if (!fs::exists(chattr))
        GTEST_SKIP() << "chattr is not installed: cannot make an undeletable file";
    talvero::test::ChildOptions set;
    set.args = {"+i", stale.string()};
    // A non-zero exit means the flag could not be set, so the file would be deletable and the test
    // would prove nothing.
    if (talvero::test::run_child(chattr, set).exit_code != 0) {
        GTEST_SKIP() << "chattr +i is not supported here (file system or missing capability)";
    }
    // Clears the flag on every way out of the test body. The local object is destroyed before the
    // fixture, so the file is deletable again by the time tmp is removed.
    struct Unfreeze {
        fs::path chattr, file;
        ~Unfreeze() {
            talvero::test::ChildOptions o;
            o.args = {"-i", file.string()};
            talvero::test::run_child(chattr, o);
        }
    } unfreeze{chattr, stale};

    name_in_prefs(stale.string());
    _cleanup_stale_exe(prefs, running, layout);
    EXPECT_TRUE(fs::exists(stale));
    // The key is unchanged to the byte, so a later call can still find the path.
    EXPECT_EQ(read_file(file), to_launcher_json_text(stale.string()));
}

TEST_F(StaleExe, UnusableValuesChangeNothing) {
    struct Case {
        const char* name;
        std::string text;
        fs::path running_exe;
    };
    // The first two hold a key that is present but not a string. The third names a deletable file,
    // but with an empty running path there is nothing to compare it with, so neither the file nor
    // the key may be touched.
    const Case cases[] = {
        {"not text", R"({"cleanup_exe": 42})", running},
        {"an array", R"({"cleanup_exe": ["/x"]})", running},
        {"running executable unknown", to_launcher_json_text(stale.string()), fs::path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.text);
        _cleanup_stale_exe(prefs, c.running_exe, layout);
        EXPECT_EQ(read_file(file), c.text);
        EXPECT_TRUE(fs::exists(stale));
    }
}
