// The install folder's lock on real files, with a real child process.
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/system.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;
using talvero::platform::InstanceLock;

TEST(InstanceLock, OneHolderAtATimeUntilItLetsGo) {
    talvero::test::TempDir tmp;
    const fs::path file = tmp / "launcher.lock";

    std::optional<InstanceLock> first = InstanceLock::try_take(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(talvero::test::read_file(file), std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(InstanceLock::try_take(file)) << "a second holder got the lock";
    EXPECT_EQ(talvero::test::read_file(file), std::to_string(::getpid()) + "\n")
        << "a refused taker changed the holder's record";

    first.reset();
    EXPECT_TRUE(InstanceLock::try_take(file)) << "the lock outlived its holder";
}

// The launcher ends while the application it started runs on: the application must
// not keep the lock, or the next launcher would refuse to start.
TEST(InstanceLock, AChildStartedWhileHoldingItDoesNotKeepIt) {
    talvero::test::TempDir tmp;
    const fs::path file = tmp / "launcher.lock";
    std::optional<InstanceLock> lock = InstanceLock::try_take(file);
    ASSERT_TRUE(lock);

    talvero::platform::Child child = talvero::platform::start_process(
        {"/bin/sleep", {"30"}, talvero::platform::current_environment(), true});
    lock.reset();

    EXPECT_TRUE(InstanceLock::try_take(file)) << "the child holds the lock";
    child.kill_and_wait();
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsAnError) {
    talvero::test::TempDir tmp;
    EXPECT_THROW(InstanceLock::try_take(tmp / "no" / "such" / "launcher.lock"), std::system_error);
}

// A link planted in the lock file's place, to a file of the user's: the file is never
// truncated or written, and taking the lock fails, so the launcher runs without it.
TEST(InstanceLock, ALinkInTheLockFilesPlaceIsRefusedAndItsTargetLeftAlone) {
    const struct {
        const char* name;
        void (*plant)(const fs::path& target, const fs::path& lock);
    } cases[] = {
        {"symbolic link", [](const fs::path& t, const fs::path& l) { fs::create_symlink(t, l); }},
        {"hard link", [](const fs::path& t, const fs::path& l) { fs::create_hard_link(t, l); }},
        {"link to a file not yet there",
         [](const fs::path& t, const fs::path& l) {
             fs::remove(t);
             fs::create_symlink(t, l);
         }},
        {"folder", [](const fs::path&, const fs::path& l) { fs::create_directory(l); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talvero::test::TempDir tmp;
        const fs::path target = tmp / "thesis.txt";
        const fs::path lock = tmp / "launcher.lock";
        talvero::test::write_file(target, "three years of work\n");
        c.plant(target, lock);

        EXPECT_THROW(InstanceLock::try_take(lock), std::system_error);

        if (std::string_view(c.name) == "link to a file not yet there") {
            EXPECT_FALSE(fs::exists(target)) << "a file was made through the link";
        } else {
            EXPECT_EQ(talvero::test::read_file(target), "three years of work\n");
        }
    }
}
