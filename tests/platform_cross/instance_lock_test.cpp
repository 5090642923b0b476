// The install folder's lock on Windows (LockFileEx), on real files.
#include "cross_support.h"

#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <fstream>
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

namespace talvero::test {
namespace {

// A link planted in the lock file's place, to a file of the user's: it is refused, and
// the file it names is never truncated or written. (Wine's CreateSymbolicLinkW makes
// no link, so only the hard link can be planted here.)
TEST(InstanceLock, ALinkInTheLockFilesPlaceIsRefusedAndItsTargetLeftAlone) {
    const struct {
        const char* name;
        bool (*plant)(const fs::path& target, const fs::path& lock);
    } cases[] = {
        {"hard link",
         [](const fs::path& t, const fs::path& l) {
             return CreateHardLinkW(l.c_str(), t.c_str(), nullptr) != 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path target = temp.path() / L"thesis.txt";
        const fs::path lock = temp.path() / L"launcher.lock";
        std::ofstream(target, std::ios::binary) << "three years of work\r\n";
        ASSERT_TRUE(c.plant(target, lock)) << "cannot plant the link: " << GetLastError();
        ASSERT_NE(GetFileAttributesW(lock.c_str()), INVALID_FILE_ATTRIBUTES) << "no link was made";

        EXPECT_THROW(InstanceLock::try_take(lock), std::system_error);
        EXPECT_EQ(read_file(target), "three years of work\r\n");
    }
}

}  // namespace
}  // namespace talvero::test
