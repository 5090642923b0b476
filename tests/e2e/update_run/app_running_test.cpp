// The installed application still running when the update run starts: a real child
// process runs the installed runtime's python.exe with the installed entry script,
// and the run is watched from outside while it waits.
#include "channel_fixture.h"

#include "platform/process.h"
#include "platform/system.h"

#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <thread>

namespace update_run_test {
namespace {

using talvero::test::put_file;
using talvero::test::read_file;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string CHECKING = "status:Checking for updates…";
const std::string STILL_RUNNING =
    "status:Talvero is still running — close it to finish the update…";
const std::string ALREADY_RUNNING = "status:Talvero is already running.";

// An application that runs until `release` appears in the folder given as its
// first argument, after it has written `holding` there (at most 60 s). The Windows
// python.exe stand-in runs no script: told by E2E_HOLD, it holds the script and its
// own folder open as Python would and waits for the same `release`, after it has
// written `release.holding`.
constexpr const char* HOLDING_APP = R"PY(import os, sys, time
signals = sys.argv[1]
open(os.path.join(signals, "holding"), "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(os.path.join(signals, "release")) and time.monotonic() < deadline:
    time.sleep(0.05)
)PY";
#ifdef _WIN32
constexpr bool WINDOWS_STANDIN = true;
#else
constexpr bool WINDOWS_STANDIN = false;
#endif

// Flips the last hex digit of a manifest's signature, leaving valid JSON.
void spoil_signature(const fs::path& manifest) {
    ordered_json m = read_json(manifest);
    std::string sig = m.at("signature");
    sig.back() = sig.back() == '0' ? '1' : '0';
    m["signature"] = sig;
    put_file(manifest, m.dump());
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class AppRunningTest : public UpdateRunTest {
protected:
    // Starts `python_exe script signals/` and waits until the script runs.
    void start_application(const fs::path& python_exe, const fs::path& script) {
        fs::create_directories(signals());
        std::vector<std::string> env = talvero::platform::current_environment();
        fs::path holding = signals() / "holding";
        if (WINDOWS_STANDIN) {
            env = talvero::platform::with_variable(std::move(env), "E2E_HOLD",
                                                   (signals() / "release").string());
            holding = signals() / "release.holding";
        }
        app_.emplace(talvero::platform::start_process(
            {python_exe, {script.string(), signals().string()}, std::move(env)}));
        ASSERT_TRUE(wait_until([&] { return fs::exists(holding); }, 20s))
            << "the application never started";
    }

    // Lets the application end and waits for it.
    void release_application() {
        put_file(signals() / "release", "");
        EXPECT_TRUE(app_->wait_for(20s).has_value()) << "the application did not exit";
    }

    // The update run on a thread of its own, as the window's worker runs it.
    void start_run() {
        window_ = std::make_unique<talvero::testing::RecordingWindow>();
        worker_ = std::thread([this] {
            talvero::update::UpdateRun run(*window_, layout_, id_token(), email());
            run._run_update();
        });
    }
    bool shown(const std::string& line) const {
        return contains(window_->lines_without_progress(), line);
    }
    bool ended() const { return !window_->ending().empty(); }

    void TearDown() override {
        if (app_) {
            put_file(signals() / "release", "");
            app_->kill_and_wait();
        }
        if (worker_.joinable()) worker_.join();
    }

    fs::path signals() const { return dir_ / "signals"; }

    std::optional<talvero::platform::Child> app_;
    std::unique_ptr<talvero::testing::RecordingWindow> window_;
    std::thread worker_;
};

TEST_F(AppRunningTest, UpdateWaitsUntouchedWhileTheApplicationRunsThenCompletes) {
    publish();
    install_current();
    put_file(layout_.main_user_py(), HOLDING_APP);
    const std::string record_before = installed_text();
    // A new delivery of both the runtime and the application.
    put_file(runtime_src() / "Lib" / "standin_new.py", "NEW = 1\n");
    put_file(app_src() / "helpers.py", "HELPER = 2\n");
    publish();
    start_application(layout_.python_exe(), layout_.main_user_py());

    start_run();
    ASSERT_TRUE(wait_until([&] { return shown(STILL_RUNNING) || ended(); }, 30s));
    ASSERT_FALSE(ended()) << "the run ended although the application runs: "
                          << ::testing::PrintToString(window_->lines());

    // While it waits, sampled for a while: nothing fetched beyond the decision,
    // nothing on disk changed, the run not over.
    const auto sample_until = Clock::now() + 1500ms;
    while (Clock::now() < sample_until) {
        EXPECT_FALSE(ended());
        EXPECT_EQ(installed_text(), record_before);
        EXPECT_EQ(read_file(layout_.main_user_py()), HOLDING_APP);
        EXPECT_TRUE(fs::exists(layout_.python_exe()));
        EXPECT_FALSE(fs::exists(layout_.runtime_dir / "standin_new.py"));
        EXPECT_FALSE(fs::exists(layout_.install_dir / "runtime.new"));
        EXPECT_FALSE(fs::exists(layout_.install_dir / "runtime.old"));
        std::this_thread::sleep_for(100ms);
    }
    // The delivery is checked before the wait (a refused one is not waited for);
    // nothing it vouches for is fetched.
    EXPECT_THAT(requested(), ElementsAre(std::string(BETA) + "/testers.json",
                                         std::string(STABLE) + "/version.json",
                                         std::string(STABLE) + "/runtime_manifest.json",
                                         std::string(STABLE) + "/app_manifest.json"));

    release_application();
    ASSERT_TRUE(wait_until([&] { return ended(); }, 60s)) << "the run did not go on";
    worker_.join();

    EXPECT_THAT(window_->ending(), ElementsAre("launch:500"));
    const auto lines = window_->lines_without_progress();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], CHECKING);
    EXPECT_EQ(lines[1], STILL_RUNNING);
    EXPECT_EQ(lines[2], "status:Downloading the new version…");
    const ordered_json installed = read_json(layout_.version_file);
    const ordered_json offered = read_json(channel(STABLE) / "version.json");
    EXPECT_EQ(installed.at("runtime_version"), offered.at("runtime_version"));
    EXPECT_EQ(installed.at("app_version"), offered.at("app_version"));
    EXPECT_TRUE(fs::exists(layout_.runtime_dir / "Lib" / "standin_new.py"));
    EXPECT_EQ(read_file(layout_.app_dir / "helpers.py"), "HELPER = 2\n");
    EXPECT_NE(read_file(layout_.main_user_py()), HOLDING_APP);
}

// Runs that replace nothing do not wait, and their launch starts no second copy.
TEST_F(AppRunningTest, ARunThatReplacesNothingStartsNoSecondCopy) {
    publish();
    install_current();
    put_file(layout_.main_user_py(), HOLDING_APP);
    start_application(layout_.python_exe(), layout_.main_user_py());

    struct Case {
        const char* what;
        std::function<void()> channel_change;
    };
    const Case cases[] = {
        {"nothing to update", [] {}},
        {"a new runtime without its signed manifest",
         [&] {
             put_file(runtime_src() / "Lib" / "standin_new.py", "NEW = 1\n");
             publish();
             fs::remove(channel(STABLE) / "runtime_manifest.json");
         }},
        {"a runtime manifest with a bad signature",
         [&] {
             publish();
             spoil_signature(channel(STABLE) / "runtime_manifest.json");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.channel_change();
        svc_.clear_log();

        start_run();
        ASSERT_TRUE(wait_until([&] { return ended(); }, 30s));
        worker_.join();

        EXPECT_THAT(window_->lines_without_progress(),
                    ElementsAre(CHECKING, ALREADY_RUNNING, "close:1000"));
        EXPECT_EQ(window_->lines()[window_->lines().size() - 2], "progress:100");
        EXPECT_FALSE(any_starts_with(requested(), std::string(STABLE) + "/runtime/"));
        EXPECT_EQ(read_file(layout_.main_user_py()), HOLDING_APP);
        EXPECT_FALSE(app_->wait_for(0ms).has_value()) << "the running application was disturbed";
    }
}

TEST_F(AppRunningTest, ACopyRunningFromAnotherFolderDoesNotHoldTheUpdate) {
    publish();
    install_current();
    put_file(app_src() / "helpers.py", "HELPER = 3\n");
    publish();
    // The same file names elsewhere: the publisher's source folders.
    const fs::path other_script = dir_ / "other" / "app" / "main_user.py";
    put_file(other_script, HOLDING_APP);
    start_application(runtime_src() / "python.exe", other_script);

    start_run();
    ASSERT_TRUE(wait_until([&] { return ended(); }, 60s));
    worker_.join();

    EXPECT_THAT(window_->ending(), ElementsAre("launch:500"));
    EXPECT_FALSE(shown(STILL_RUNNING));
    EXPECT_EQ(read_file(layout_.app_dir / "helpers.py"), "HELPER = 3\n");
}

}  // namespace
}  // namespace update_run_test
