// The install folder's lock on Windows (LockFileEx), on real files.
#include "cross_support.h"

#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;
using platform::InstanceLock;

TEST(InstanceLock, OneHolderAtATimeUntilItLetsGo) {
    TempDir temp;
    const fs::path file = temp.path() / L"Talvero\u0218 User" / L"launcher.lock";
    fs::create_directories(file.parent_path());

    std::optional<InstanceLock> first = InstanceLock::try_take(file);
    ASSERT_TRUE(first);
    // The holder's id stays readable while the lock is held: the second launcher
    // finds the first one's window by it.
    const std::string holder = std::to_string(GetCurrentProcessId()) + "\r\n";
    EXPECT_EQ(read_file(file), holder);
    EXPECT_FALSE(InstanceLock::try_take(file)) << "a second holder got the lock";
    EXPECT_EQ(read_file(file), holder) << "a refused taker changed the holder's record";

    // Looking for our own window is a no-op, never a failure.
    platform::bring_holder_window_to_front(file, "Talvero");

    first.reset();
    EXPECT_TRUE(InstanceLock::try_take(file)) << "the lock outlived its holder";
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsAnError) {
    TempDir temp;
    EXPECT_THROW(InstanceLock::try_take(temp.path() / L"no" / L"launcher.lock"), std::system_error);
    platform::bring_holder_window_to_front(temp.path() / L"no" / L"launcher.lock", "Talvero");
}

}  // namespace
}  // namespace talvero::test
