// The commit of a verified delivery: the moves are all or nothing, and what a start
// finds in the staging folder is finished or cleared.
#include "update/app_sync.h"
#include "update/staged_delivery.h"

#include "sync_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using talvero::test::FileSet;
using talvero::test::SyncChannel;
using talvero::test::tree;
using talvero::test::write_file;

namespace {

const FileSet V1 = {
    {"a.py", "A = 1\n"},
    {"helpers.py", "H = 1\n"},
    {"main_user.py", "print('v1')\n"},
};
// a.py and helpers.py change, two files are new (one in a new folder), zz.py last in
// name order.
const FileSet V2 = {
    {"a.py", "A = 2\n"},         {"helpers.py", "H = 2\n"}, {"main_user.py", "print('v1')\n"},
    {"neu/sub/x.py", "X = 1\n"}, {"zz.py", "Z = 1\n"},
};

// Every entry under root, folders included ("<folder>"), so that a folder made and
// left behind shows as a difference too.
std::map<std::string, std::string> everything(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        out[rel] = e.is_directory() ? "<folder>" : talvero::test::read_file(e.path());
    }
    return out;
}

fs::path staging_of(const SyncChannel& ch) {
    return talvero::update::staging_dir(ch.layout);
}

// A commit whose last move cannot be made: every move already made is put back.
TEST(DeliveryCommit, AMoveThatCannotBeMadeLeavesAppDirExactlyAsItWas) {
    const struct {
        const char* name;
        std::function<void(SyncChannel&)> obstacle;
    } cases[] = {
        {"a folder in the last file's place",
         [](SyncChannel& ch) { write_file(ch.layout.app_dir / "zz.py" / "notes.txt", "mine\n"); }},
        {"a move that fails on its way",
         [](SyncChannel&) {
             talvero::update::set_commit_observer([](std::string_view point) {
                 if (point == "move zz.py") throw std::runtime_error("disk went away");
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncChannel ch;
        ch.publish(V1);
        ch.sync();
        ASSERT_EQ(tree(ch.layout.app_dir), V1);
        ch.publish(V2);
        c.obstacle(ch);
        const auto before = everything(ch.layout.app_dir);

        EXPECT_THROW(ch.sync(), std::runtime_error);
        talvero::update::set_commit_observer(nullptr);

        EXPECT_EQ(everything(ch.layout.app_dir), before) << "APP_DIR is not as it was";
        EXPECT_FALSE(fs::exists(staging_of(ch))) << "the staging folder was left behind";
        // And nothing for a start to finish: the delivery was abandoned whole.
        talvero::update::finish_staged_delivery(ch.layout);
        EXPECT_EQ(everything(ch.layout.app_dir), before);
    }
}

TEST(DeliveryCommit, AStartClearsAStagingFolderWithoutACompleteCommitRecord) {
    const struct {
        const char* name;
        const char* record;  // commit.json's text; nullptr: none
    } cases[] = {
        {"no record", nullptr},
        {"a record cut short", R"({"move": ["a.py"], "served": ["a.p)"},
        {"a record naming a file outside APP_DIR",
         R"({"move": ["../a.py"], "served": [], "installed_record": null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncChannel ch;
        ch.publish(V1);
        ch.sync();
        const fs::path staging = staging_of(ch);
        write_file(staging / "new" / "a.py", "A = 2\n");
        write_file(staging / "a.py", "A = 3\n");
        if (c.record) write_file(staging / "commit.json", c.record);

        talvero::update::finish_staged_delivery(ch.layout);

        EXPECT_EQ(tree(ch.layout.app_dir), V1);
        EXPECT_FALSE(fs::exists(staging));
    }
}

// A committed delivery is finished by a start whichever name its files wait under:
// this launcher's download names, or their own names in an earlier launcher's record.
TEST(DeliveryCommit, AStartFinishesACommittedDeliveryOfThisOrAnEarlierLauncher) {
    const struct {
        const char* name;
        const char* suffix;  // of the files in new/
        const char* record;
    } cases[] = {
        {"this launcher's record", ".part",
         R"({"move": ["a.py", "neu/x.py"], "staged_suffix": ".part", )"
         R"("served": ["a.py", "main_user.py", "neu/x.py"], "installed_record": null})"},
        {"an earlier launcher's record", "",
         R"({"move": ["a.py", "neu/x.py"], )"
         R"("served": ["a.py", "main_user.py", "neu/x.py"], "installed_record": null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncChannel ch;
        ch.publish(V1);
        ch.sync();
        const fs::path staging = staging_of(ch);
        write_file(staging / "new" / (std::string("a.py") + c.suffix), "A = 2\n");
        write_file(staging / "new" / "neu" / (std::string("x.py") + c.suffix), "X = 1\n");
        write_file(staging / "commit.json", c.record);

        talvero::update::finish_staged_delivery(ch.layout);

        EXPECT_EQ(tree(ch.layout.app_dir), (FileSet{{"a.py", "A = 2\n"},
                                                    {"main_user.py", "print('v1')\n"},
                                                    {"neu/x.py", "X = 1\n"}}));
        EXPECT_FALSE(fs::exists(staging));
    }
}

// A file waits in the staging folder under its download name (its name with
// ".part"), which a folder of the delivery may hold: the files then take another.
TEST(DeliveryCommit, AFileBesideAFolderOfItsDownloadNameIsDeliveredToo) {
    const FileSet release = {
        {"main_user.py", "print('v1')\n"}, {"data", "D = 1\n"},
        {"data.part/inner.py", "I = 1\n"}, {"Img.PART/logo.png", "png"},
        {"img", "not an image\n"},         {"IMG.part1/icon.png", "ico"},
    };
    SyncChannel ch;
    ch.publish(release);
    ch.sync();
    EXPECT_EQ(tree(ch.layout.app_dir), release);
    EXPECT_FALSE(fs::exists(staging_of(ch)));
}

}  // namespace
