// Twenty listed files and the download pool: the earliest failure in listing order
// is the one raised; tasks running when it is seen finish, later ones never start.
// Timing comes from the storage service's per-object delays; the request log shows
// which downloads started.
#include "update/app_sync.h"

#include "common/errors.h"
#include "sync_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using talvero::UpdateRejected;
using talvero::test::FileSet;
using talvero::test::read_file;
using talvero::test::sha256_hex;
using talvero::test::SyncChannel;

namespace {

std::string file_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "f%02d.py", i);
    return buf;
}

std::string content(int i) {
    return "# module " + std::to_string(i) + "\n" + std::string(3000, 'a' + i % 26);
}

class TwentyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        FileSet files;
        for (int i = 1; i <= 20; ++i) files[file_name(i)] = content(i);
        ch.publish(files);
    }
    // The served object no longer matches its signed digest; returns the refusal text.
    std::string corrupt(int i) {
        const std::string bad = "tampered " + std::to_string(i);
        ch.svc.put("talvero-user/app/" + file_name(i), bad);
        return "hash invalid pentru " + file_name(i) + ": așteptat " +
               ch.signed_digest(file_name(i)).substr(0, 16) + "…, primit " +
               sha256_hex(bad).substr(0, 16) + "…";
    }
    void delay(int i, std::int64_t ms) {
        ch.svc.set_fault({.target = "talvero-user/app/" + file_name(i), .delay_ms = ms});
    }
    std::string raised() {
        try {
            ch.sync();
        } catch (const UpdateRejected& e) {
            return e.what();
        }
        return "(no refusal)";
    }
    fs::path staging() const {
        fs::path p = ch.layout.app_dir;
        p += ".staging";
        return p;
    }
    bool installed(int i) {
        const fs::path p = ch.layout.app_dir / file_name(i);
        return fs::exists(p) && read_file(p) == content(i);
    }

    SyncChannel ch;
};

}  // namespace

TEST_F(TwentyFiles, ThirdFailsRunningTasksFinishAndLaterOnesNeverStart) {
    const std::string third = corrupt(3);
    delay(1, 100);
    delay(2, 100);
    delay(3, 600);
    for (int i = 4; i <= 20; ++i) delay(i, 1500);  // every worker stays busy past the failure

    EXPECT_EQ(raised(), third);

    const auto log = ch.downloads();
    const std::set<std::string> started(log.begin(), log.end());
    // 1-8 start at once; the workers freed by 1 and 2 take 9 and 10 before 3 fails;
    // the worker freed by 3 may take 11 before the withdrawal.
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(started.contains(file_name(i))) << file_name(i);
    for (int i = 12; i <= 20; ++i) EXPECT_FALSE(started.contains(file_name(i))) << file_name(i);
    // Whole or not at all: nothing reached APP_DIR, and the staging folder is gone.
    // It stays gone after the slowest task's time: no task outlived the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_FALSE(fs::exists(ch.layout.app_dir)) << "a refused delivery touched APP_DIR";
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(TwentyFiles, TheThirdsErrorIsRaisedWhenTheTwelfthFailedSooner) {
    const std::string third = corrupt(3);
    corrupt(12);
    delay(3, 800);

    EXPECT_EQ(raised(), third);

    for (int i = 1; i <= 20; ++i) EXPECT_FALSE(installed(i)) << file_name(i);
    EXPECT_FALSE(fs::exists(staging()));
}
