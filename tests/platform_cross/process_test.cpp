// Children started through the platform layer, as real Windows processes.
#include "cross_support.h"

#include "platform/process.h"
#include "platform/system.h"
#include "platform/windows/utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::win::to_utf8;

// Runs a copy of the argv child and reads back the record it writes. The child gets its orders
// through environment variables, which leaves its argument list entirely to the test.
class ChildProcess : public ::testing::Test {
protected:
    // The child is copied into a folder whose path holds blanks and non-ASCII
    // letters, as a user profile may.
    void SetUp() override {
        folder = temp.path() / L"dir with spaces \u0219\u0103";
        fs::create_directories(folder);
        program = folder / L"argv child.exe";
        fs::copy_file(argv_child(), program);
        out = temp.path() / L"record.bin";
    }

    // Takes a snapshot of this process's environment and adds the child's orders to it; later
    // changes to this process's variables do not reach the returned spec. env_names is a
    // comma-separated list of the variables the child is to report.
    platform::ChildSpec request(const std::wstring& mode, const std::wstring& env_names = L"") {
        std::vector<std::string> env = platform::current_environment();
        env = platform::with_variable(std::move(env), "ARGV_CHILD_OUT", to_utf8(out.native()));
        env = platform::with_variable(std::move(env), "ARGV_CHILD_MODE", to_utf8(mode));
        env = platform::with_variable(std::move(env), "ARGV_CHILD_ENV", to_utf8(env_names));
        platform::ChildSpec s;
        s.program = program;
        s.environment = std::move(env);
        return s;
    }

    TempDir temp{L"talvero-process"};
    fs::path folder, program, out;
};

TEST_F(ChildProcess, ReceivesExactlyItsArguments) {
    // Windows hands a process one command line, which the child splits again, so quoting must
    // survive the round trip. The hard cases are an empty argument, blanks, and backslashes before
    // a quote: a\\"b needs each backslash doubled and the quote escaped, five backslashes in all.
    // A final backslash in a quoted argument must be doubled too, or it would escape the closing
    // quote.
    const std::vector<std::string> args = {
        "C:\\Users\\Ana Maria\\AppData\\Roaming\\TalveroUser\\app\\main_user.py",
        "",
        "with \"quotes\"",
        "trailing\\",
        "C:\\dir with space\\",
        "a\\\\\"b",
        "\t",
        "\xc8\x98tefan \xe2\x82\xac",
        "-j",
        "0",
    };
    auto s = request(L"record");
    s.args = args;
    platform::Child child = platform::start_process(s);
    EXPECT_GT(child.id(), 0);
    // In this mode the exit code is the number of arguments, ten here. Waiting for the exit also
    // ensures the record is complete before it is read.
    EXPECT_EQ(child.wait_for(30s), static_cast<int>(args.size()));
    const ChildRecord record = read_child_record(out);
    EXPECT_EQ(record.args, args);
    std::error_code ec;
    // Compares the files themselves, not the spelling of their paths, which may differ. With ec an
    // error gives false instead of an exception.
    EXPECT_TRUE(fs::equivalent(fs::path(platform::win::to_utf16(record.exe)), program, ec))
        << record.exe;
}

TEST_F(ChildProcess, GetsTheGivenEnvironmentAndNothingElse) {
    const std::string data_dir = "C:\\Users\\\xc8\x98tefan Ilie\\AppData\\Roaming\\Talvero";
    const std::string session =
        "{\"uid\": \"u1\", \"email\": \"ana@example.ro\", \"id_token\": \"a.b.c\", "
        "\"refresh_token\": \"r=1\"}";
    // Four names are asked for and three are given. The child reports those it finds, in this
    // order, so a leaked fourth would show up as an extra entry.
    auto s =
        request(L"record", L"TALVERO_DATA_DIR,TALVERO_SESSION,TALVERO_INHERITED,TALVERO_NOT_GIVEN");
    s.environment = platform::with_variable(std::move(s.environment), "TALVERO_DATA_DIR", data_dir);
    s.environment = platform::with_variable(std::move(s.environment), "TALVERO_SESSION", session);
    s.environment =
        platform::with_variable(std::move(s.environment), "TALVERO_INHERITED", "from the launcher");
    // Set in this process after the block was taken: the block is the child's whole environment.
    ScopedVariable not_given(L"TALVERO_NOT_GIVEN", L"leaked");

    platform::Child child = platform::start_process(s);
    // No arguments were passed, so the count returned as exit code is 0.
    ASSERT_EQ(child.wait_for(30s), 0);
    const ChildRecord record = read_child_record(out);
    EXPECT_EQ(record.env, (std::vector<std::string>{"TALVERO_DATA_DIR=" + data_dir,
                                                    "TALVERO_SESSION=" + session,
                                                    "TALVERO_INHERITED=from the launcher"}));
}

TEST_F(ChildProcess, KillAndWaitEndsTheChildAndWhatItStarted) {
    platform::Child child = platform::start_process(request(L"tree"));
    // This child keeps running, so its record file, not its exit, tells when the grandchild has
    // been started.
    ASSERT_TRUE(wait_for_file(out, 30s)) << "the child never recorded";
    const ChildRecord record = read_child_record(out);
    ASSERT_TRUE(record.grandchild && *record.grandchild != 0)
        << "the child could not start its own child";
    // Opened while the grandchild is alive: the handle keeps referring to that process after it
    // ends, whereas its id could be reused.
    platform::win::UniqueHandle grandchild(OpenProcess(SYNCHRONIZE, FALSE, *record.grandchild));
    ASSERT_TRUE(grandchild) << GetLastError();

    // No exit code yet: the child is still running, so its end below is the work of kill_and_wait.
    EXPECT_EQ(child.wait_for(200ms), std::nullopt);
    child.kill_and_wait();
    // A wait of zero suffices, because kill_and_wait returns only after the child has ended.
    EXPECT_TRUE(child.wait_for(0ms).has_value());
    EXPECT_EQ(WaitForSingleObject(grandchild.get(), 10'000), WAIT_OBJECT_0)
        << "the grandchild outlived kill_and_wait";
}

TEST_F(ChildProcess, DroppingTheHandleLeavesTheChildRunning) {
    for (const bool outlive : {false, true}) {
        SCOPED_TRACE(outlive ? "outlives the launcher" : "ordinary child");
        auto s = request(L"sleep");
        s.outlive_parent = outlive;
        platform::win::UniqueHandle process;
        {
            platform::Child child = platform::start_process(s);
            // A handle of the test's own, taken before the Child goes out of scope, since nothing
            // else would then lead to the process. It needs the right to wait and the right to
            // terminate.
            process.reset(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                      static_cast<DWORD>(child.id())));
            ASSERT_TRUE(process) << GetLastError();
        }
        // The timeout is the success here: after a second the process is still running.
        EXPECT_EQ(WaitForSingleObject(process.get(), 1000), static_cast<DWORD>(WAIT_TIMEOUT));
        TerminateProcess(process.get(), 0);
        // Termination is asynchronous, and the copied program cannot be deleted from the temporary
        // folder until the process is gone.
        WaitForSingleObject(process.get(), 10'000);
    }
}

TEST_F(ChildProcess, StartFailuresAreSystemErrors) {
    auto missing = request(L"record");
    missing.program = folder / L"no such program.exe";
    // A plain EXPECT_THROW could not look at the error code, which has to be the system's own.
    try {
        platform::start_process(missing);
        ADD_FAILURE() << "started a missing program";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(e.code().value() == ERROR_FILE_NOT_FOUND ||
                    e.code().value() == ERROR_PATH_NOT_FOUND)
            << e.code().value();
    }

    auto empty_entry = request(L"record");
    // An environment block is a run of NUL-terminated entries closed by an empty one, so an empty
    // entry would cut off whatever follows it.
    empty_entry.environment.push_back("");
    EXPECT_THROW(platform::start_process(empty_entry), std::system_error);

    auto nul_entry = request(L"record");
    // The length is given because the constructor would otherwise stop at the NUL and yield a
    // valid A=1. Passed on, the seven characters would read as two variables.
    nul_entry.environment.push_back(std::string("A=1\0B=2", 7));
    EXPECT_THROW(platform::start_process(nul_entry), std::system_error);

    auto nul_arg = request(L"record");
    // A NUL would end the command line early, leaving the child with just a.
    nul_arg.args = {std::string("a\0b", 3)};
    EXPECT_THROW(platform::start_process(nul_arg), std::system_error);
}

TEST(Browser, OnlyWebAddressesReachTheShell) {
    // Near misses as well as plain paths: a scheme without a host, and a good address behind a
    // leading blank. Only refusals are tested, so a passing run opens no browser.
    const char* refused[] = {
        "",
        "https://",
        "C:\\Windows\\notepad.exe",
        "notepad",
        "file:///C:/Windows/notepad.exe",
        "javascript:alert(1)",
        "\\\\server\\share\\run.exe",
        " https://talvero.example",
    };
    for (const char* url : refused) EXPECT_FALSE(platform::open_in_browser(url)) << url;
}

}  // namespace
}  // namespace talvero::test
