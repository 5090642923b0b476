// The start of the application: the entry-file checks, and a real start through
// a launcher process that exits while the application goes on.
#include "common/errors.h"
#include "common/layout.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runtime_standin.h"
#include "scratch.h"
#include "update/launch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* ID_TOKEN =
    "eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoidWlkLTcifQ.c2ln";  // user_id uid-7
constexpr const char* EMAIL = "an\xc4\x83@exemplu.ro";      // "ană@exemplu.ro"

TEST(LaunchApp, MissingEntryFilesNameTheRuntimeFirst) {
    struct Case {
        bool python, entry;
        const char* prefix;
        bool names_runtime;
    };
    // With both files missing the runtime is the one named, which fixes the order of the checks.
    const Case cases[] = {
        {false, false, "Runtime not found:\n", true},
        {false, true, "Runtime not found:\n", true},
        {true, false, "App not found:\n", false},
    };
    for (const Case& c : cases) {
        TempDir scratch;
        // The space in the folder name must come through in the message unchanged.
        const InstallLayout layout = InstallLayout::under(scratch / "My Profile");
        if (c.python) install_python_standin(layout.runtime_dir);
        if (c.entry) install_recording_app(layout.app_dir);
        const fs::path named = c.names_runtime ? layout.python_exe() : layout.main_user_py();
        SCOPED_TRACE(named.string());
        try {
            update::launch_app(layout, ID_TOKEN, "rt", EMAIL);
            ADD_FAILURE() << "started";
        } catch (const FileNotFound& e) {
            EXPECT_EQ(e.what(), c.prefix + named.string());
        }
        EXPECT_TRUE(python_calls(layout.runtime_dir).empty());
    }
}

// One launcher run (the harness process) that starts the recording application.
struct Started {
    // Empty when the launcher had not ended within its 30 seconds.
    std::optional<int> launcher_exit;
    std::optional<nlohmann::json> record;
};

Started start_through_launcher(const InstallLayout& layout, const fs::path& base,
                               std::vector<std::string> launcher_env, std::vector<std::string> args,
                               const fs::path& record) {
    install_python_standin(layout.runtime_dir);
    install_recording_app(layout.app_dir);
    // The record path travels in the environment: the application receives just its script as an
    // argument, and the launcher passes its own environment on.
    launcher_env.push_back(std::string(RECORD_VARIABLE) + "=" + record.string());
    args.insert(args.begin(), {"--base", base.string()});
    platform::Child launcher =
        platform::start_process(platform::ChildSpec{LAUNCH_HARNESS, args, launcher_env, false});
    Started s;
    s.launcher_exit = launcher.wait_for(30s);
    // A launcher that hangs is ended here, so it does not outlive the test.
    if (!s.launcher_exit) launcher.kill_and_wait();
    // Waited for after the launcher is gone, since the record also tells whether the application
    // saw it go.
    s.record = wait_for_record(record, 40s);
    return s;
}

// Drops the TALVERO_ variables of the test run, so that a session found in the record can come
// just from the launcher or from the test itself.
std::vector<std::string> environment_without_session() {
    std::vector<std::string> env;
    for (auto& e : platform::current_environment())
        if (!e.starts_with("TALVERO_")) env.push_back(e);
    return env;
}

TEST(LaunchApp, StartsTheApplicationInItsOwnSessionAndItOutlivesTheLauncher) {
    TempDir scratch;
    // Folder names with spaces: the script path must still arrive as one argument.
    const fs::path base = scratch / "Documents and Settings" / "Ana Pop";
    const InstallLayout layout = InstallLayout::under(base);
    auto env = environment_without_session();
    env.push_back("LAUNCHER_OWN=kept as it was");
    const Started s = start_through_launcher(
        layout, base, env, {"--id-token", ID_TOKEN, "--refresh", "rt-secret", "--email", EMAIL},
        scratch / "record.json");

    // An empty exit code does not equal 0, so a launcher that timed out fails here as well.
    ASSERT_EQ(s.launcher_exit, 0);
    ASSERT_TRUE(s.record) << "the application left no record";
    const nlohmann::json& r = *s.record;
    EXPECT_TRUE(r["launcher_gone"].get<bool>()) << "the application ended with the launcher";
    EXPECT_EQ(r["argv"], nlohmann::json::array({layout.main_user_py().string()}));
    EXPECT_EQ(python_calls(layout.runtime_dir),
              std::vector<std::string>{layout.main_user_py().string()});
    // The working directory passes unchanged from the test through the launcher to the
    // application.
    EXPECT_EQ(r["cwd"].get<std::string>(), fs::current_path().string());
    // A process whose session id is its own pid leads that session, so it does not belong to the
    // launcher's. The next check compares it with the session of the test.
    EXPECT_EQ(r["sid"], r["pid"]);
    EXPECT_NE(r["sid"].get<long>(), static_cast<long>(::getsid(0)));

    EXPECT_EQ(r["env"]["TALVERO_DATA_DIR"], layout.data_dir.string());
    EXPECT_EQ(r["env"]["TALVERO_SESSION"],
              R"({"uid": "uid-7", "email": "an\u0103@exemplu.ro", "refresh_token": "rt-secret"})");
    EXPECT_EQ(r["env"]["LAUNCHER_OWN"], "kept as it was") << "the launcher's environment is copied";
    EXPECT_FALSE(fs::exists(layout.data_dir)) << "the start does not create DATA_DIR";
}

TEST(LaunchApp, WithoutARefreshTokenTheLauncherSetsNoSession) {
    struct Case {
        const char* name;
        std::optional<std::string> inherited;
    };
    // An inherited session has to reach the application as it was: without a refresh token the
    // launcher neither rewrites nor removes it.
    const Case cases[] = {{"none inherited", std::nullopt},
                          {"inherited", std::string("{\"uid\": \"old\"}")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const InstallLayout layout = InstallLayout::under(scratch.path());
        auto env = environment_without_session();
        if (c.inherited) env.push_back("TALVERO_SESSION=" + *c.inherited);
        // Leaves out --refresh, although the id token and the address are given, so the refresh
        // token alone decides whether a session is set.
        const Started s = start_through_launcher(layout, scratch.path(), env,
                                                 {"--id-token", ID_TOKEN, "--email", EMAIL},
                                                 scratch / "record.json");
        ASSERT_EQ(s.launcher_exit, 0);
        ASSERT_TRUE(s.record);
        const nlohmann::json& e = (*s.record)["env"];
        EXPECT_EQ(e["TALVERO_DATA_DIR"], layout.data_dir.string());
        if (c.inherited)
            EXPECT_EQ(e["TALVERO_SESSION"], *c.inherited);
        else
            EXPECT_FALSE(e.contains("TALVERO_SESSION"));
    }
}

}  // namespace
}  // namespace talvero::test
