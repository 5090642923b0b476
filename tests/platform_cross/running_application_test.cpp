// Whether the installed application runs: real processes from a copied image and
// files held open by this process, as Windows reports them.
#include "cross_support.h"

#include "platform/process.h"
#include "platform/running_application.h"
#include "platform/system.h"
#include "platform/windows/utf.h"

#include <gtest/gtest.h>

#include <cwctype>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::InUse;

// Works on its own copy, so the caller's path stays as it was. The ASCII letters alone are enough
// to make the spelling differ.
std::wstring upper(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

void create_empty(const fs::path& p) {
    // CREATE_NEW fails if the file is already there. Share mode 0 keeps others from opening the
    // file while this handle is open, so the handle is local to the function.
    platform::win::UniqueHandle h(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h) << "cannot create " << platform::win::path_utf8(p);
}

class RunningApplication : public ::testing::Test {
protected:
    // A profile-like folder with blanks and Romanian letters holding two installs.
    void SetUp() override {
        base = temp.path() / L"\u0218tefan B\u0103lan";
        // Both installs get the same layout and the same image, so only the folder can tell a
        // process or file of one from the other's.
        for (const wchar_t* install : {L"TalveroUser", L"Other"}) {
            fs::create_directories(base / install / L"runtime");
            fs::create_directories(base / install / L"app");
            fs::copy_file(argv_child(), base / install / L"runtime" / L"python.exe");
            create_empty(base / install / L"app" / L"main_user.py");
        }
    }

    // Builds a new value on each call, so a test may alter its copy. The order of the last list
    // matters: the sharing test takes its first entry as the runtime folder.
    platform::InstalledApplication installed() const {
        return {
            base / L"TalveroUser" / L"runtime" / L"python.exe",
            base / L"TalveroUser" / L"app" / L"main_user.py",
            {base / L"TalveroUser" / L"runtime", base / L"TalveroUser" / L"runtime" / L"python.exe",
             base / L"TalveroUser" / L"app" / L"main_user.py"}};
    }

    // Starts `program`, which keeps running, and waits until it has begun.
    platform::Child start_running(const fs::path& program) {
        // The counter gives each child its own record (record-1.bin, record-2.bin), so the wait
        // below cannot be satisfied by an earlier child's file.
        const fs::path out = temp.path() / (L"record-" + std::to_wstring(++started) + L".bin");
        platform::ChildSpec s;
        s.program = program;
        s.environment = platform::current_environment();
        s.environment = platform::with_variable(std::move(s.environment), "ARGV_CHILD_OUT",
                                                platform::win::to_utf8(out.native()));
        s.environment =
            platform::with_variable(std::move(s.environment), "ARGV_CHILD_MODE", "sleep");
        platform::Child child = platform::start_process(s);
        // EXPECT and not ASSERT, because a fatal assertion can only return from a void function
        // and this one returns the child.
        EXPECT_TRUE(wait_for_file(out, 30s)) << "the child never started";
        return child;
    }

    TempDir temp{L"talvero-running"};
    fs::path base;
    int started = 0;
};

TEST_F(RunningApplication, ItsRuntimeImageRunningCountsWhateverTheLetterCase) {
    // Shows that the fixture itself leaves nothing in use; without this the later answers would
    // prove nothing.
    ASSERT_EQ(platform::application_in_use(installed()), InUse::no);

    platform::Child app = start_running(installed().runtime_exe);
    EXPECT_EQ(platform::application_in_use(installed()), InUse::process);
    platform::InstalledApplication shouted = installed();
    // Only the image path changes case; the script and the replaced paths keep theirs.
    shouted.runtime_exe = upper(shouted.runtime_exe.native());
    EXPECT_EQ(platform::application_in_use(shouted), InUse::process);

    app.kill_and_wait();
    EXPECT_EQ(platform::application_in_use(installed()), InUse::no);
}

TEST_F(RunningApplication, TheSameImageOfAnotherFolderDoesNotCount) {
    platform::Child other = start_running(base / L"Other" / L"runtime" / L"python.exe");
    EXPECT_EQ(platform::application_in_use(installed()), InUse::no);
    // Windows does not delete the image of a running process, so the child must be gone before the
    // temporary folder is cleared.
    other.kill_and_wait();
}

TEST_F(RunningApplication, AFileOrFolderHeldWithoutSharingDeletionCounts) {
    struct Case {
        const char* what;
        fs::path held;
        DWORD share;
        InUse expected;
    };
    const platform::InstalledApplication app = installed();
    // Without FILE_SHARE_DELETE an open handle stops others from deleting or renaming the file.
    // The last row withholds it too, yet expects no, since its path is not among the replaced
    // ones.
    const Case cases[] = {
        {"script held as Python holds it", app.entry_script, FILE_SHARE_READ | FILE_SHARE_WRITE,
         InUse::files},
        {"runtime folder held", app.replaced[0], FILE_SHARE_READ | FILE_SHARE_WRITE, InUse::files},
        {"script held sharing deletion", app.entry_script,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, InUse::no},
        {"a file the update does not replace", base / L"Other" / L"app" / L"main_user.py",
         FILE_SHARE_READ, InUse::no},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The handle lives for one turn of the loop, so rows do not affect each other.
        // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, as the second row
        // needs.
        platform::win::UniqueHandle h(CreateFileW(c.held.c_str(), GENERIC_READ, c.share, nullptr,
                                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                                  nullptr));
        ASSERT_TRUE(h);
        EXPECT_EQ(platform::application_in_use(app), c.expected);
    }
    // With the handles of all rows gone the answer must return to no.
    EXPECT_EQ(platform::application_in_use(app), InUse::no);
}

}  // namespace
}  // namespace talvero::test
