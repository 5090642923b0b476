// The POSIX process layer: spawning without a shell, waiting with a limit,
// killing a child with everything it started, and the browser hand-off.
#include "platform/process.h"
#include "platform/system.h"
#include "runtime_standin.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChildSpec;

// Yields nothing while the file is absent, still empty or holds no positive number. The shell
// creates the file before echo writes into it, so a poll can find it empty and has to ask again.
std::optional<pid_t> read_pid(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    return std::nullopt;
}

// The failure must leave start_process as a std::system_error whose code is the plain errno. A
// call that returns normally, for example with a child that fails later, reaches ADD_FAILURE.
TEST(StartProcess, FailureCarriesTheSystemsError) {
    TempDir scratch;
    put_file(scratch / "not-executable", "#!/bin/sh\nexit 0\n");
    // With no execute bit for anyone, the system refuses with EACCES even when the tests run as
    // root.
    fs::permissions(scratch / "not-executable", fs::perms(0644));
    struct Case {
        fs::path program;
        int error;
    };
    const Case cases[] = {{scratch / "missing", ENOENT}, {scratch / "not-executable", EACCES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.string());
        try {
            platform::start_process(
                ChildSpec{c.program, {}, platform::current_environment(), false});
            ADD_FAILURE() << "started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error);
        }
    }
}

TEST(StartProcess, PassesArgumentsAndExactlyTheGivenEnvironment) {
    // Nothing of the test's own environment reaches the child; an argument with
    // blanks and shell characters arrives as one.
    ::setenv("TALVERO_PROBE", "leaked", 1);
    const std::string odd = "two words; $(echo no) *";
    // The word "sh" after the script becomes $0, so odd is $1 and $# is 1. The same text also
    // arrives through ONLY, and the script compares the two. Status 7 means that every check held,
    // 1 that one did not.
    platform::Child child = platform::start_process(ChildSpec{
        "/bin/sh",
        {"-c",
         "[ \"$1\" = \"$ONLY\" ] && [ -z \"$TALVERO_PROBE\" ] && [ $# -eq 1 ] && exit 7; exit 1",
         "sh", odd},
        {"ONLY=" + odd},
        false});
    EXPECT_EQ(child.wait_for(20s), 7);
}

TEST(StartProcess, EveryChildLeadsItsOwnGroupAndOutlivingOnesTheirOwnSession) {
    for (const bool outlive : {false, true}) {
        SCOPED_TRACE(outlive ? "outlive_parent" : "plain");
        platform::Child child = platform::start_process(
            ChildSpec{"/bin/sleep", {"30"}, platform::current_environment(), outlive});
        const pid_t pid = static_cast<pid_t>(child.id());
        // A group id equal to the pid makes the child its group's leader, so a signal to that
        // group reaches what the child started and not the test itself.
        EXPECT_EQ(::getpgid(pid), pid);
        // getsid(0) is the test's own session: a plain child stays in it, an outliving one has its
        // own pid as session id.
        EXPECT_EQ(::getsid(pid), outlive ? pid : ::getsid(0));
        child.kill_and_wait();
        // Signal 0 only asks whether the pid exists. A zombie would still answer 0, so -1 shows
        // that kill_and_wait also collected the child.
        EXPECT_EQ(::kill(pid, 0), -1) << "reaped, so the pid is gone";
    }
}

TEST(StartProcess, WaitIsBoundedAndKillEndsWhatTheChildStarted) {
    TempDir scratch;
    const fs::path pid_file = scratch / "grandchild.pid";
    // The shell starts sleep in the background, writes its pid to $1 and waits for it. Both would
    // last 300 seconds, so within this test only the kill ends them.
    platform::Child child = platform::start_process(
        ChildSpec{"/bin/sh",
                  {"-c", "sleep 300 & echo $! > \"$1\"; wait", "sh", pid_file.string()},
                  platform::current_environment(),
                  false});
    // The pid must be on disk before the kill, and the ASSERT keeps the next line from
    // dereferencing an empty optional.
    ASSERT_TRUE(eventually([&] { return read_pid(pid_file).has_value(); }));
    const pid_t grandchild = *read_pid(pid_file);

    const auto start = std::chrono::steady_clock::now();
    // An empty result means that the limit passed with the child still running; the child stays
    // alive for the kill below.
    EXPECT_EQ(child.wait_for(300ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    child.kill_and_wait();
    // The status can still be asked for after the kill, even with a zero limit. Death by a signal
    // reads as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(child.wait_for(0ms), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return not_running(grandchild); }))
        << "the child's own child still runs";
}

// PATH belongs to the whole process, so the fixture restores it after each test that points it at
// a scratch folder.
class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string, because the pointer from getenv may no longer hold the old value
        // after setenv.
        if (const char* p = std::getenv("PATH")) old_path_ = p;
    }
    void TearDown() override {
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    }
    TempDir scratch_;

private:
    std::optional<std::string> old_path_;
};

TEST_F(Browser, OpensTheAddressAsOneArgumentWithoutAShell) {
    const fs::path bin = scratch_ / "bin";
    const fs::path log = scratch_ / "xdg-open.log";
    // Writes the argument count and the first argument on two lines. The text goes to a .tmp file
    // that is then renamed, so once the log exists it is complete. mv is the reason the test's
    // PATH keeps /usr/bin and /bin.
    put_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + log.string() +
                                   ".tmp\"\nmv \"" + log.string() + ".tmp\" \"" + log.string() +
                                   "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

    const fs::path injected = scratch_ / "injected";
    // Under a shell either the part after the semicolon or the $(...) would create the injected
    // file.
    const std::string url = "https://talvero.example/?resetare=1&email=a%40b.ro;touch " +
                            injected.string() + " $(touch " + injected.string() + ")";
    EXPECT_TRUE(platform::open_in_browser(url));
    ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
    std::ifstream in(log);
    std::string count, arg;
    std::getline(in, count);
    std::getline(in, arg);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(arg, url);
    EXPECT_FALSE(fs::exists(injected));
}

TEST_F(Browser, AnswersFalseWhenNothingCanOpenIt) {
    fs::create_directories(scratch_ / "empty");
    ::setenv("PATH", (scratch_ / "empty").c_str(), 1);
    EXPECT_FALSE(platform::open_in_browser("https://talvero.example/?resetare=1"));
}

}  // namespace
}  // namespace talvero::test
