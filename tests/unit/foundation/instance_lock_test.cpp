// The install folder's lock on real files, with a real child process.
#include "platform/instance_lock.h"
#include "platform/platform.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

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
