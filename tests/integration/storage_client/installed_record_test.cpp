// The installed version record on disk: reading what is there, and the atomic save.
#include "storage/version_records.h"

#include "child_process.h"
#include "common/layout.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using talvero::InstallLayout;
using talvero::test::read_file;
using talvero::test::TempDir;
using talvero::test::write_file;
namespace storage = talvero::storage;

class InstalledRecord : public ::testing::Test {
protected:
    // The save does not create the install folder; without this step each save would fail as it
    // does for the `missing` layout further down.
    void SetUp() override { std::filesystem::create_directories(layout.install_dir); }

    // Must stay declared before layout: members are initialised in declaration order, and layout's
    // initialiser calls dir.path().
    TempDir dir;
    InstallLayout layout = InstallLayout::under(dir.path());
    // The name the save writes to before its rename. Tests block it or plant leftovers there, so
    // it has to match the save's own choice. `+=` appends to the file name, where `/=` would add a
    // path component.
    std::filesystem::path tmp_file() const {
        std::filesystem::path p = layout.version_file;
        p += ".tmp";
        return p;
    }
};

TEST_F(InstalledRecord, WhatCannotBeReadIsAnEmptyRecord) {
    struct Row {
        const char* what;
        const char* content;  // nullptr: no file
    };
    // Not const, because the deep row joins later. Rows hold bare pointers, so the string behind
    // each must outlive the loop.
    std::vector<Row> rows = {
        {"no file", nullptr},
        {"empty file", ""},
        {"not JSON", "runtime_version=abc"},
        {"cut short", R"({"runtime_version": "ab)"},
        {"JSON that is not an object", R"(["runtime_version", "abc"])"},
        {"a lone surrogate escape", R"({"app_version": "\ud800"})"},
        {"not UTF-8", "{\"app_version\": \"\xff\xfe\"}"},
    };
    // Deeper than any record needs (65 levels): written back, it would be walked.
    const std::string deep =
        "{\"app_version\": \"1\", \"x\": " + std::string(64, '[') + std::string(64, ']') + "}";
    // The outer object counts as a level: 1 + 63 arrays is 64 and is read, 1 + 64 is 65 and is
    // not.
    const std::string at_limit =
        "{\"app_version\": \"1\", \"x\": " + std::string(63, '[') + std::string(63, ']') + "}";
    // Reading the record at the limit first shows that the 65-level row fails for its depth and
    // not for its general shape.
    write_file(layout.version_file, at_limit);
    EXPECT_EQ(storage::get_installed_version(layout)["app_version"], "1") << "64 levels are read";
    rows.push_back({"nested 65 levels deep", deep.c_str()});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Without this the "no file" row would read the at_limit record written above.
        std::filesystem::remove(layout.version_file);
        if (row.content) write_file(layout.version_file, row.content);
        const ordered_json record = storage::get_installed_version(layout);
        // Checked apart from empty(), which is also true for a JSON null and for an empty array.
        EXPECT_TRUE(record.is_object());
        EXPECT_TRUE(record.empty());
    }
}

TEST_F(InstalledRecord, UnreadableFileIsAnEmptyRecord) {
    // The path exists but is a folder, so this is a failure to read and not the "no file" case.
    std::filesystem::create_directories(layout.version_file / "inside");
    EXPECT_EQ(storage::get_installed_version(layout), ordered_json::object());
}

TEST_F(InstalledRecord, SaveWritesTheLauncherFormAndReadsBackInOrder) {
    const ordered_json record = ordered_json::parse(
        R"({"runtime_version": "ab12", "app_version": "v-ș", "zeta": [1, {"b": true}],
            "runtime_prefix": "", "signed_at": "2026-01-02T03:04:05Z"})");
    storage::save_installed_version(layout, record);

    EXPECT_EQ(read_file(layout.version_file),
              R"({"runtime_version": "ab12", "app_version": "v-\u0219", "zeta": [1, {"b": true}], )"
              R"("runtime_prefix": "", "signed_at": "2026-01-02T03:04:05Z"})");
    const ordered_json back = storage::get_installed_version(layout);
    EXPECT_EQ(back, record);
    // If the keys were sorted on the way, app_version would come first.
    EXPECT_EQ(back.begin().key(), "runtime_version");
    EXPECT_FALSE(std::filesystem::exists(tmp_file()));
}

TEST_F(InstalledRecord, SaveReplacesTheRecordAndALeftoverTemporaryFile) {
    storage::save_installed_version(layout, {{"app_version", "1"}});
    // The reader must look only at the real name: with this half record beside it, version "1" is
    // still what is read.
    write_file(tmp_file(), "{\"app_version\": \"half-writ");  // an earlier save cut short
    EXPECT_EQ(storage::get_installed_version(layout)["app_version"], "1");

    storage::save_installed_version(layout, {{"app_version", "2"}});
    // An exact match shows that the leftover text was overwritten, not appended to.
    EXPECT_EQ(read_file(layout.version_file), R"({"app_version": "2"})");
    EXPECT_FALSE(std::filesystem::exists(tmp_file()));
}

TEST_F(InstalledRecord, FailedSaveThrowsAndKeepsThePreviousRecord) {
    storage::save_installed_version(layout, {{"app_version", "old"}});
    // Kept as raw bytes, so that even a rewrite with equal content but another form would be
    // noticed.
    const std::string before = read_file(layout.version_file);

    // The temporary name is taken by a folder: the file cannot be created.
    std::filesystem::create_directories(tmp_file() / "busy");
    EXPECT_ANY_THROW(storage::save_installed_version(layout, {{"app_version", "new"}}));
    EXPECT_EQ(read_file(layout.version_file), before);
    std::filesystem::remove_all(tmp_file());

    // The install folder is gone: nothing can be written at all.
    InstallLayout missing = InstallLayout::under(dir / "nowhere");
    EXPECT_ANY_THROW(storage::save_installed_version(missing, {{"app_version", "new"}}));
    EXPECT_FALSE(std::filesystem::exists(missing.version_file));
}

TEST_F(InstalledRecord, FailedRenameThrowsAndRemovesTheTemporaryFile) {
    // A record that is a non-empty folder cannot be replaced by a file.
    std::filesystem::create_directories(layout.version_file / "inside");
    // Here the temporary file can be created and only the last step, the rename, fails. The save
    // has to remove its own file before the error leaves it.
    EXPECT_ANY_THROW(storage::save_installed_version(layout, {{"app_version", "new"}}));
    EXPECT_TRUE(std::filesystem::is_directory(layout.version_file));
    EXPECT_FALSE(std::filesystem::exists(tmp_file()));
}

TEST(InstalledRecordKilled, SaverKilledMidSaveLeavesAWholeRecord) {
    TempDir base;
    const InstallLayout layout = InstallLayout::under(base.path());
    // Gathers each read that found no record after one had been seen. It is judged only after the
    // child has ended.
    std::vector<std::string> torn;
    long saves_seen = 0;
    std::string last;

    talvero::test::ChildOptions options;
    options.args = {base.path().string()};
    options.environment = talvero::test::environment_without({});
    // A backstop for a saver that makes no progress; the normal end comes from done_when.
    options.limit = std::chrono::seconds(60);
    // Reads while the saver runs: once a record exists, every read must find a whole one.
    options.done_when = [&] {
        const ordered_json record = storage::get_installed_version(layout);
        // An unreadable record and an absent one both read as empty. Before the first save that is
        // normal; afterwards it means a reader caught the file missing or incomplete.
        if (record.empty()) {
            if (saves_seen > 0) torn.push_back("empty after " + last);
            return false;
        }
        const std::string n = record.value("app_version", "");
        // Counts the versions seen, not the saves made: those that fall between two reads are
        // missed.
        if (n != last) ++saves_seen;
        last = n;
        return saves_seen >= 20;
    };
    const talvero::test::ChildRun run = talvero::test::run_child(SAVE_LOOP_EXE, options);

    ASSERT_FALSE(run.killed_at_limit) << run.err;
    // front() on an empty vector would be undefined, but GoogleTest evaluates the message only
    // when the check fails.
    EXPECT_TRUE(torn.empty()) << torn.front();
    const ordered_json after = storage::get_installed_version(layout);
    ASSERT_FALSE(after.empty());
    // The padding must be there in full, 65536 characters.
    EXPECT_EQ(after["pad"].get<std::string>().size(), 64u * 1024u);
    // The saver may finish more saves between the last read and its end, hence "at least". The
    // numbers are compared as numbers because as text "9" sorts after "10".
    EXPECT_GE(std::stol(after["app_version"].get<std::string>()), std::stol(last));
}

}  // namespace
