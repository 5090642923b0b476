// The whole launcher run in a child process (launcher_child.cpp): how it ends,
// and what it takes from its command line.
#include "child_process.h"
#include "identity_standin.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvero::ui {
namespace {

// Runs one child to its end in its own install folder, which lives until run_child has returned.
// The inherited Qt, D-Bus and APPDATA settings are removed first, so the developer's desktop does
// not affect the result, and the offscreen platform needs no display. A child still running after
// 60 seconds counts as hung.
test::ChildRun run_launcher_child(const test::IdentityStandIn& idp, int close_ms,
                                  std::vector<std::string> args = {}) {
    test::TempDir base;
    test::ChildOptions options;
    options.args = std::move(args);
    options.environment = test::environment_without(
        {"QT_QPA_PLATFORM", "QT_SCALE_FACTOR", "DBUS_SESSION_BUS_ADDRESS", "APPDATA"});
    options.environment.push_back("QT_QPA_PLATFORM=offscreen");
    options.environment.push_back("TALVERO_CHILD_BASE=" + base.path().string());
    options.environment.push_back("TALVERO_CHILD_IDENTITY=" + idp.base_url());
    options.environment.push_back("TALVERO_CHILD_CLOSE_MS=" + std::to_string(close_ms));
    options.limit = std::chrono::seconds(60);
    return test::run_child(TALVERO_LAUNCHER_CHILD, options);
}

std::string outcome(const test::ChildRun& run) {
    // Tested before the exit code, so that a child stopped at the limit is reported as hung and
    // not as killed by a signal.
    if (run.killed_at_limit) return "hung";
    if (!run.exit_code) return "killed by a signal";
    return "exit " + std::to_string(*run.exit_code);
}

TEST(LauncherRun, ClosingWhileWorkersReportEndsWithStatusZeroEveryTime) {
    // 200 closes in four parallel loops, each a few milliseconds after eight
    // workers have begun posting progress at full speed.
    test::IdentityStandIn idp;
    constexpr int loops = 4, per_loop = 50;
    std::mutex mutex;
    std::map<std::string, int> outcomes;
    std::vector<std::thread> threads;
    for (int l = 0; l < loops; ++l) {
        threads.emplace_back([&, l] {
            for (int i = 0; i < per_loop; ++i) {
                // Spreads the close delays over 0 to 14 ms: loop 1 starts at 50 % 15 = 5. This
                // varies the point at which the close meets the workers.
                const auto run = run_launcher_child(idp, (l * per_loop + i) % 15);
                std::string key = outcome(run);
                // An exit 0 without the "started" line means the workers never ran, so it must not
                // count as a success.
                if (key == "exit 0" && run.out.find("started") == std::string::npos)
                    key = "no hand-over";
                // Taken only after the child has ended; holding it during the run would make the
                // four loops take turns.
                std::lock_guard lock(mutex);
                ++outcomes[key];
            }
        });
    }
    for (auto& t : threads) t.join();
    std::string summary;
    for (const auto& [key, count] : outcomes) summary += key + ": " + std::to_string(count) + "; ";
    // The summary is built before this lookup, since operator[] would add a missing "exit 0" with
    // count 0.
    EXPECT_EQ(outcomes["exit 0"], loops * per_loop) << summary;
}

// Had Qt parsed these arguments, the unknown platform would stop the start-up and -reverse would
// give rtl=1. The expected line shows the platform from the environment and left-to-right layout.
TEST(LauncherRun, QtsOwnOptionsDoNotReachTheWindow) {
    test::IdentityStandIn idp;
    const auto run = run_launcher_child(idp, 0,
                                        {"-platform", "no-such-platform", "-reverse", "-style",
                                         "no-such-style", "-stylesheet", "/no/such.qss"});
    EXPECT_EQ(outcome(run), "exit 0") << run.err;
    EXPECT_NE(run.out.find("started platform=offscreen rtl=0"), std::string::npos)
        << run.out << run.err;
}

}  // namespace
}  // namespace talvero::ui
