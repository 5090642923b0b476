// The update_harness killed with SIGKILL at each step of the commit of application
// files, then a run that the channel refuses: the start finishes or clears what the
// kill left, and the application that starts is wholly old or wholly new.
#include "channel_fixture.h"

#include "child_process.h"

#include <gmock/gmock.h>

#include <map>
#include <sstream>

namespace update_run_test {
namespace {

using talvero::test::ChildOptions;
using talvero::test::ChildRun;
using talvero::test::put_file;

// The deliverable files of APP_DIR: what the launcher writes beside them (the record's
// copy, compiled modules) aside.
std::map<std::string, std::string> app_files(const fs::path& app_dir) {
    // Keys are paths relative to app_dir, so a snapshot of the installed folder and one of the
    // source folder compare equal when their files and contents match.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(app_dir)) {
        const std::string rel = fs::relative(e.path(), app_dir).generic_string();
        // Folders are not recorded either, so an empty one left behind makes no difference to the
        // comparison.
        if (!e.is_regular_file() || rel.find("__pycache__") != std::string::npos ||
            rel == ".installed_version.json")
            continue;
        out[rel] = talvero::test::read_file(e.path());
    }
    return out;
}

// The parameter is the name of the step where the first run is stopped. Both runs of a test use
// the same AppData under dir_, so the second one finds on disk exactly what the first one left.
class CommitKillTest : public UpdateRunTest, public ::testing::WithParamInterface<const char*> {
protected:
    // An empty done_when lets the child run to its own end; otherwise the child is ended as soon
    // as the function returns true.
    ChildRun run_harness(std::vector<std::string> extra, std::function<bool()> done_when) const {
        ChildOptions o = harness_options(dir_ / "AppData");
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        // The variable is taken out of the inherited environment before it is added, so the child
        // sees one value, the path inside this test's own folder.
        o.environment = talvero::test::environment_without({talvero::test::RECORD_VARIABLE});
        o.environment.push_back(std::string(talvero::test::RECORD_VARIABLE) + "=" +
                                (dir_ / "launch_record.json").string());
        o.limit = std::chrono::seconds(60);
        o.done_when = std::move(done_when);
        return run_update_harness(o);
    }

    // The runtime manifest's signature spoiled: the gate refuses every run.
    void spoil_runtime_manifest() const {
        const fs::path file = channel(STABLE) / "runtime_manifest.json";
        ordered_json manifest = read_json(file);
        std::string sig = manifest.at("signature").get<std::string>();
        // Swapping '0' for '1' and anything else for '0' guarantees a change while the signature
        // keeps its length.
        sig[0] = sig[0] == '0' ? '1' : '0';
        manifest["signature"] = sig;
        put_file(file, manifest.dump());
    }
};

TEST_P(CommitKillTest, TheNextStartFinishesTheDeliveryAndARefusedRunStartsNoHalfNewApplication) {
    const std::string point = GetParam();
    // Present in the first release only, so a finished commit must also delete a file.
    put_file(app_src() / "vechi.py", "OLD = 1\n");
    publish();
    install_current();
    const auto v1 = app_files(layout_.app_dir);
    const ordered_json v1_record = read_json(layout_.version_file);

    // The next release: two files changed, one in a new folder, one removed.
    put_file(app_src() / "helpers.py", "HELPER = 2\n");
    put_file(app_src() / "imagini" / "logo.png", "\x89PNG\r\nlogo 2");
    put_file(app_src() / "nou" / "extra.py", "EXTRA = 1\n");
    fs::remove(app_src() / "vechi.py");
    publish();
    const ordered_json offered = read_json(channel(STABLE) / "version.json");
    const auto v2 = app_files(app_src());
    ASSERT_NE(v1, v2);

    // The harness creates this file when it reaches the named step, and its appearance triggers
    // the kill. The stop is therefore tied to a step and not to timing.
    const fs::path paused = dir_ / "paused";
    const ChildRun killed = run_harness({"--pause-at", point, "--pause-file", paused.string()},
                                        [&] { return fs::exists(paused); });
    ASSERT_TRUE(fs::exists(paused))
        << "the run never reached " << point << ": " << killed.out << killed.err;
    // A child that ended by itself would have an exit code, and its commit might then have been
    // completed normally.
    ASSERT_FALSE(killed.exit_code) << "the run was not killed";

    // Spoiled only after the kill: with a good channel the next run could simply download the
    // release again and hide a failed recovery.
    spoil_runtime_manifest();
    const ChildRun next = run_harness({"--launch"}, {});

    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    const auto lines = out_lines(next.out);
    // Guards the index size() - 2 below.
    ASSERT_GE(lines.size(), 2u) << next.out;
    EXPECT_EQ(lines[lines.size() - 2], "launch:800") << "the refused run did not skip";
    EXPECT_EQ(lines.back(), "launched") << next.out;
    EXPECT_THAT(security_log(layout_),
                ::testing::Contains("bootstrapper: runtime_manifest cu semnătură INVALIDĂ pe "
                                    "talvero-user — update refuzat"));
    ASSERT_TRUE(
        talvero::test::wait_for_record(dir_ / "launch_record.json", std::chrono::seconds(20)))
        << "the application did not start";

    const auto started = app_files(layout_.app_dir);
    const ordered_json record = read_json(layout_.version_file);
    if (point == "commit") {
        // Killed before the delivery was committed: the old one, untouched.
        EXPECT_EQ(started, v1);
        EXPECT_EQ(record, v1_record);
    } else {
        // Map equality also fails if vechi.py is still there or nou/extra.py is missing.
        EXPECT_EQ(started, v2) << "the application that started is not wholly new";
        EXPECT_EQ(record.at("app_version"), offered.at("app_version"));
        // app_files leaves this copy out, so it is compared here on its own.
        EXPECT_EQ(read_json(layout_.app_dir / ".installed_version.json"), record);
    }
    EXPECT_FALSE(fs::exists(layout_.install_dir / "app.staging"));
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, CommitKillTest,
                         ::testing::Values("commit", "move helpers.py", "move imagini/logo.png",
                                           "move nou/extra.py", "record"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names accept only letters, digits and underscores: "move
                             // imagini/logo.png" becomes "move_imagini_logo_png".
                             std::string name;
                             for (const char* c = info.param; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace
}  // namespace update_run_test
