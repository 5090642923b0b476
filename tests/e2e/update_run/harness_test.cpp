// The update run as a process of its own: the harness signs in against the identity
// emulator, runs against the storage service and prints what the run posted.
#include "channel_fixture.h"

#include "child_process.h"

#include <gmock/gmock.h>

#include <map>
#include <sstream>
#include <thread>

namespace update_run_test {
namespace {

using talvero::test::ChildOptions;
using talvero::test::ChildRun;
using ::testing::ElementsAre;

// Each run is a child process, so a test sees only what that process prints, its exit code and the
// files it leaves. The checks through layout_ hold for runs on dir_ / "AppData", while other bases
// need a layout of their own.
class HarnessTest : public UpdateRunTest {
protected:
    ChildRun run_harness(std::vector<std::string> extra = {},
                         std::function<bool()> done_when = {}) const {
        return run_harness_on(dir_ / "AppData", std::move(extra), std::move(done_when));
    }
    // Builds its options anew on each call and changes no member, because the last test calls it
    // from two threads at once.
    ChildRun run_harness_on(const fs::path& base, std::vector<std::string> extra = {},
                            std::function<bool()> done_when = {}) const {
        ChildOptions o = harness_options(base);
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        // The inherited value is dropped before this test's own is appended, so the child finds
        // the variable once and the launch is recorded under dir_.
        o.environment = talvero::test::environment_without({talvero::test::RECORD_VARIABLE});
        o.environment.push_back(std::string(talvero::test::RECORD_VARIABLE) + "=" +
                                (dir_ / "launch_record.json").string());
        o.limit = std::chrono::seconds(60);
        o.done_when = std::move(done_when);
        return run_update_harness(o);
    }
};

TEST_F(HarnessTest, FirstInstallEndsInTheLaunchOfTheApplicationWithTheSession) {
    publish();

    const ChildRun r = run_harness({"--launch"});

    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto lines = out_lines(r.out);
    // Five lines are the least that keep the first line apart from the last four, and they keep
    // lines.end() - 4 inside the vector.
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines.front(), "status:Checking for updates…");
    EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
                ElementsAre("status:Starting Talvero…", "progress:100", "launch:500", "launched"));

    // The application is a separate process that may still be starting when the harness has ended,
    // so its record is waited for.
    const auto record =
        talvero::test::wait_for_record(dir_ / "launch_record.json", std::chrono::seconds(20));
    ASSERT_TRUE(record) << "the application did not start";
    EXPECT_EQ(record->at("argv").at(0), layout_.main_user_py().string());
    // The session is JSON text held in a string of the JSON record, hence the second parse.
    const auto session =
        nlohmann::json::parse(record->at("env").at("TALVERO_SESSION").get<std::string>());
    EXPECT_EQ(session.at("email"), email());
    EXPECT_EQ(session.at("uid"), suite_->account.uid);
    const auto fallback = read_json(layout_.data_dir / "session.json");
    EXPECT_EQ(fallback.at("email"), email());
    EXPECT_FALSE(fallback.contains("uid")) << "the launch step's form carries no uid";
}

TEST_F(HarnessTest, FailedRunPrintsTheErrorDialogBeforeTheSignInScreen) {
    // No channel at all and nothing installed.
    const ChildRun r = run_harness();

    // A failed update still exits with 0; only the printed error and login lines tell it from a
    // success.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The doubled backslashes match a backslash and an n as two characters: the harness prints the
    // whole dialog on one line, so it counts as one element here.
    EXPECT_THAT(out_lines(r.out),
                ElementsAre("status:Checking for updates…",
                            "error:We couldn't finish updating Talvero.\\nPlease check your "
                            "internet connection and try again.\\n\\nDetails: Nu pot descărca "
                            "versiunea aplicației. Verifică internetul și încearcă din nou.",
                            "login"));
}

TEST_F(HarnessTest, RunKilledDuringTheRuntimeDownloadIsRepairedByTheNextRun) {
    publish();
    // The download stalls after 512 bytes, which keeps the run inside it with the .part file on
    // disk until done_when notices that file.
    svc_.set_fault({.target = std::string(STABLE) + "/runtime/runtime.zip", .stall_after = 512});
    const fs::path part = layout_.install_dir / "runtime.zip.part";

    const ChildRun killed = run_harness({}, [&] { return fs::exists(part); });

    // An empty exit code means the child was stopped. A value would mean it ended by itself, and
    // the repair below would then prove nothing.
    ASSERT_FALSE(killed.exit_code) << "the run should have been stopped midway: " << killed.out;
    // Neither a version record nor an interpreter may exist yet, or the next run could take the
    // half-made installation for a finished one.
    EXPECT_FALSE(fs::exists(layout_.version_file));
    EXPECT_FALSE(fs::exists(layout_.python_exe()));

    // Lifts the stall. Nothing is published again, so the next run works from the channel
    // published at the start.
    svc_.reset();
    const ChildRun next = run_harness();

    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_EQ(out_lines(next.out).back(), "launch:500") << next.out;
    EXPECT_TRUE(layout_.installation_present());
    EXPECT_TRUE(fs::exists(layout_.version_file));
}

// Every regular file under root, by "/"-relative name, with its content.
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root gives an empty map, as the directory iterator would throw on it. Callers then
    // report the files as missing.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            out[fs::relative(e.path(), root).generic_string()] = talvero::test::read_file(e.path());
        }
    }
    return out;
}

// A double click: two runs started together on one install folder, each time on a
// fresh one, with a runtime of 1,500 files. Exactly one run updates (the other finds
// the folder's lock taken and ends, or comes after and finds everything current),
// the runtime is always whole and the record names what is on disk.
TEST_F(HarnessTest, TwoRunsStartedTogetherOnOneInstallFolderLeaveAWholeRuntime) {
    // Spreads the files over 30 folders of 50: i = 31 becomes DLLs/set1/part31.pyd. Each content
    // starts with its own number, so a file holding another's bytes is noticed too.
    for (int i = 0; i < 1500; ++i) {
        talvero::test::put_file(runtime_src() / "DLLs" / ("set" + std::to_string(i % 30)) /
                                    ("part" + std::to_string(i) + ".pyd"),
                                "part " + std::to_string(i) + std::string(300, 'x'));
    }
    publish();
    // The expected state is read once, because the channel and its sources stay the same through
    // all rounds.
    const ordered_json offered = read_json(channel(STABLE) / "version.json");
    const auto runtime_files = files_under(runtime_src());
    const auto app_files = files_under(app_src());

    // How the two runs overlap depends on timing, so the start is repeated. A new base each round
    // makes every round a first install.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path base = dir_ / ("Together" + std::to_string(round));
        ChildRun a, b;
        // Each thread writes only its own result, and both are joined before either is read, so no
        // lock is needed.
        std::thread ta([&] { a = run_harness_on(base); });
        std::thread tb([&] { b = run_harness_on(base); });
        ta.join();
        tb.join();

        int updating = 0;
        for (const ChildRun* r : {&a, &b}) {
            ASSERT_EQ(r->exit_code, std::optional<int>(0)) << r->out << r->err;
            const auto lines = out_lines(r->out);
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(lines.back() == "launch:500" ||
                        lines == std::vector<std::string>{"already-running"})
                << r->out;
            // This status line marks a run that installs the runtime. A run that came second and
            // found everything current also ends in launch:500, so the last line can't tell them
            // apart.
            if (contains(lines, "status:Downloading the new version…")) ++updating;
        }
        EXPECT_EQ(updating, 1) << "runs that installed the runtime\n" << a.out << "\n" << b.out;

        const talvero::InstallLayout layout = talvero::InstallLayout::under(base);
        const auto runtime_now = files_under(layout.runtime_dir);
        std::size_t whole = 0;
        // Counts matching files so that a broken runtime gives one failure instead of one per
        // file. Files beyond the published ones are not looked at.
        for (const auto& [rel, content] : runtime_files) {
            const auto it = runtime_now.find(rel);
            whole += it != runtime_now.end() && it->second == content;
        }
        EXPECT_EQ(whole, runtime_files.size()) << "the runtime is not whole";
        EXPECT_TRUE(fs::exists(layout.runtime_marker()));
        const auto app_now = files_under(layout.app_dir);
        for (const auto& [rel, content] : app_files) {
            EXPECT_TRUE(app_now.contains(rel) && app_now.at(rel) == content) << rel;
        }
        const ordered_json record = read_json(layout.version_file);
        EXPECT_EQ(record.at("runtime_version"), offered.at("runtime_version"));
        EXPECT_EQ(record.at("app_version"), offered.at("app_version"));
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace update_run_test
