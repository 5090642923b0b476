// The update run as a process of its own: the harness signs in against the identity
// emulator, runs against the storage service and prints what the run posted.
#include "channel_fixture.h"

#include "child_process.h"

#include <gmock/gmock.h>

#include <sstream>

namespace update_run_test {
namespace {

using talvero::test::ChildOptions;
using talvero::test::ChildRun;
using ::testing::ElementsAre;

std::vector<std::string> out_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class HarnessTest : public UpdateRunTest {
protected:
    ChildRun run_harness(std::vector<std::string> extra = {},
                         std::function<bool()> done_when = {}) const {
        ChildOptions o;
        o.args = {"--identity", talvero::test::identity_emulator_url(),
                  "--storage", svc_.base_url(),
                  "--bucket", svc_.bucket(),
                  "--public-key", suite_->public_key_hex,
                  "--base", (dir_ / "AppData").string(),
                  "--email", email(),
                  "--password", PASSWORD};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.environment = talvero::test::environment_without({talvero::test::RECORD_VARIABLE});
        o.environment.push_back(std::string(talvero::test::RECORD_VARIABLE) + "=" +
                                (dir_ / "launch_record.json").string());
        o.limit = std::chrono::seconds(60);
        o.done_when = std::move(done_when);
        return talvero::test::run_child(UPDATE_HARNESS_EXE, o);
    }
};

TEST_F(HarnessTest, FirstInstallEndsInTheLaunchOfTheApplicationWithTheSession) {
    publish();

    const ChildRun r = run_harness({"--launch"});

    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto lines = out_lines(r.out);
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines.front(), "status:Checking for updates…");
    EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
                ElementsAre("status:Starting Talvero…", "progress:100", "launch:500", "launched"));

    const auto record = talvero::test::wait_for_record(dir_ / "launch_record.json",
                                                       std::chrono::seconds(20));
    ASSERT_TRUE(record) << "the application did not start";
    EXPECT_EQ(record->at("argv").at(0), layout_.main_user_py().string());
    const auto session = nlohmann::json::parse(record->at("env").at("TALVERO_SESSION").get<std::string>());
    EXPECT_EQ(session.at("email"), email());
    EXPECT_EQ(session.at("uid"), suite_->account.uid);
    const auto fallback = read_json(layout_.data_dir / "session.json");
    EXPECT_EQ(fallback.at("email"), email());
    EXPECT_FALSE(fallback.contains("uid")) << "the launch step's form carries no uid";
}

TEST_F(HarnessTest, FailedRunPrintsTheErrorDialogBeforeTheSignInScreen) {
    // No channel at all and nothing installed.
    const ChildRun r = run_harness();

    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(out_lines(r.out),
                ElementsAre("status:Checking for updates…",
                            "error:We couldn't finish updating Talvero.\\nPlease check your "
                            "internet connection and try again.\\n\\nDetails: Nu pot descărca "
                            "versiunea aplicației. Verifică internetul și încearcă din nou.",
                            "login"));
}

TEST_F(HarnessTest, RunKilledDuringTheRuntimeDownloadIsRepairedByTheNextRun) {
    publish();
    svc_.set_fault({.target = std::string(STABLE) + "/runtime/runtime.zip", .stall_after = 512});
    const fs::path part = layout_.install_dir / "runtime.zip.part";

    const ChildRun killed = run_harness({}, [&] { return fs::exists(part); });

    ASSERT_FALSE(killed.exit_code) << "the run should have been stopped midway: " << killed.out;
    EXPECT_FALSE(fs::exists(layout_.version_file));
    EXPECT_FALSE(fs::exists(layout_.python_exe()));

    svc_.reset();
    const ChildRun next = run_harness();

    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_EQ(out_lines(next.out).back(), "launch:500") << next.out;
    EXPECT_TRUE(layout_.installation_present());
    EXPECT_TRUE(fs::exists(layout_.version_file));
}

}  // namespace
}  // namespace update_run_test
