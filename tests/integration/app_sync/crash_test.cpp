// The app sync killed with SIGKILL at random moments: every file is whole (its old
// or its new content), APP_DIR changes only once the whole delivery is verified and
// committed in the staging folder, what the next start does first leaves exactly the
// old or exactly the new set, and one clean call afterwards reaches the signed set.
#include "update/app_sync.h"
#include "update/staged_delivery.h"

#include "common/deployment.h"
#include "crash_runner.h"
#include "sync_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace fs = std::filesystem;
using talvero::test::FileSet;
using talvero::test::write_file;

using talvero::test::SyncChannel;

// Under Wine a run takes about four times as long: the Windows build kills 10 runs,
// Linux 30.
#ifdef _WIN32
constexpr int KILLED_RUNS = 10;
#else
constexpr int KILLED_RUNS = 30;
#endif

TEST(AppSyncCrash, EveryKillLeavesWholeFilesAndOneCleanCallReachesTheSignedSet) {
    talvero::test::SyncChannel ch;
    std::mt19937 rng(11);
    const auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>('a' + rng() % 7);
        return s;
    };
    FileSet v1, v2;
    for (int i = 0; i < 80; ++i) {
        const std::string rel = "pkg" + std::to_string(i % 6) + "/m" + std::to_string(i) + ".py";
        v1[rel] = noise(20000);
        if (i % 10 == 9) continue;                      // removed in v2: pruned
        v2[rel] = i % 3 == 0 ? v1[rel] : noise(20000);  // a third unchanged
    }
    for (int i = 0; i < 10; ++i) v2["new/n" + std::to_string(i) + ".png"] = noise(30000);
    ch.publish(v2);

    const fs::path app = ch.layout.app_dir;
    fs::path staging = app;
    staging += ".staging";
    const auto reset = [&] {
        fs::remove_all(ch.tmp / "base");
        for (const auto& [rel, content] : v1) write_file(app / rel, content);
    };
    const talvero::Deployment& d = talvero::deployment();
    const talvero::test::CrashRunner runner({"app", (ch.tmp / "base").string(), d.storage_url,
                                             d.storage_bucket, "", ch.svc.id_token(),
                                             SyncChannel::CHANNEL, d.public_key_hex});
    reset();
    const auto full = runner.run_to_end();
    ASSERT_EQ(talvero::test::tree(app), v2);

    for (int i = 0; i < KILLED_RUNS; ++i) {
        reset();
        const talvero::test::CrashRun run = runner.run_and_kill(i, full);
        SCOPED_TRACE("seed " + std::to_string(run.seed));

        const FileSet now = talvero::test::tree(app);
        const FileSet staged = talvero::test::tree(staging);
        for (const auto& [rel, content] : now) {
            // Downloads go to the staging folder: APP_DIR never holds a .part file.
            const bool old_whole = v1.contains(rel) && v1.at(rel) == content;
            const bool new_whole = v2.contains(rel) && v2.at(rel) == content;
            EXPECT_TRUE(old_whole || new_whole) << rel << " is neither its old nor its new content";
        }
        // What the next start does first: a committed delivery is finished, anything
        // else in the staging folder cleared. Nothing is ever half applied.
        talvero::update::finish_staged_delivery(ch.layout);
        EXPECT_FALSE(fs::exists(staging)) << "the start left the staging folder";
        const FileSet started = talvero::test::tree(app);
        EXPECT_TRUE(started == v1 || started == v2) << "a start meets a half-applied delivery";
        EXPECT_TRUE(now == v1 || now == v2 || staged.contains("commit.json"))
            << "APP_DIR changed before the delivery was verified and committed";

        ch.sync();
        EXPECT_EQ(talvero::test::tree(app), v2);
        EXPECT_FALSE(fs::exists(staging)) << "the staging folder outlived a clean call";
    }
}
