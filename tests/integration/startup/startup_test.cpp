#include "common/json_form.h"

#include "child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using talvero::test::ChildOptions;
using talvero::test::read_file;
using talvero::test::run_child;
using talvero::test::write_file;

namespace {

// The launcher's environment for a test: no session bus (the credential store is
// then empty at once), no display (a window, when there is one, goes offscreen),
// HOME and APPDATA as given.
std::vector<std::string> launcher_env(const fs::path& home, std::optional<fs::path> appdata) {
    auto env = talvero::test::environment_without({"APPDATA", "HOME", "DBUS_SESSION_BUS_ADDRESS",
                                                   "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY",
                                                   "QT_QPA_PLATFORM"});
    env.push_back("HOME=" + home.string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    if (appdata) env.push_back("APPDATA=" + appdata->string());
    return env;
}

// Runs the launcher until `done` holds or it ends by itself. Once its window
// exists the launcher stays up, so the start-up steps are judged by their effects.
talvero::test::ChildRun start_launcher(std::vector<std::string> env, std::function<bool()> done) {
    ChildOptions o;
    o.environment = std::move(env);
    o.limit = std::chrono::seconds(30);
    o.done_when = std::move(done);
    return run_child(TALVERO_EXE, o);
}

}  // namespace

TEST(Startup, CreatesTheInstallDirectoryUnderTheBase) {
    struct Case {
        const char* name;
        bool appdata;
    };
    for (const Case c : {Case{"APPDATA set", true}, Case{"APPDATA unset: home", false}}) {
        SCOPED_TRACE(c.name);
        talvero::test::TempDir tmp;
        const fs::path home = tmp / "home";
        const fs::path appdata = tmp / "roaming";
        fs::create_directories(home);
        const fs::path base = c.appdata ? appdata : home;
        const auto run =
            start_launcher(launcher_env(home, c.appdata ? std::optional(appdata) : std::nullopt),
                           [&] { return fs::is_directory(base / "TalveroUser"); });
        EXPECT_FALSE(run.killed_at_limit) << run.err;
        if (run.exit_code) {
            EXPECT_EQ(*run.exit_code, 0) << run.err;
        }
        EXPECT_TRUE(fs::is_directory(base / "TalveroUser"));
        EXPECT_FALSE(fs::exists(base / "Talvero")) << "the data directory is not made at start";
        if (c.appdata) {
            EXPECT_FALSE(fs::exists(home / "TalveroUser"));
        }
    }
}

TEST(Startup, RemovesTheStaleExecutableNamedInThePreferences) {
    talvero::test::TempDir tmp;
    const fs::path stale = tmp / "Desktop" / "Talvero.exe";
    const fs::path prefs = tmp / "TalveroUser" / "prefs.json";
    write_file(stale, "old launcher");
    write_file(prefs, "{\"email\": \"an\\u0103@b.ro\", \"cleanup_exe\": " +
                          nlohmann::json(stale.string()).dump() + ", \"k\": [1]}");
    const auto cleaned = [&] {
        const auto v = talvero::read_json_file(prefs);
        return !fs::exists(stale) && v && !v->contains("cleanup_exe");
    };
    const auto run = start_launcher(launcher_env(tmp / "home", tmp.path()), cleaned);
    EXPECT_FALSE(run.killed_at_limit) << run.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(read_file(prefs), R"({"email": "an\u0103@b.ro", "k": [1]})");
}

TEST(Startup, StopsWithAFailureWhenTheInstallDirectoryCannotBeMade) {
    talvero::test::TempDir tmp;
    write_file(tmp / "file", "x");
    write_file(tmp / "taken" / "TalveroUser", "a file where the directory belongs");
    const fs::path bases[] = {tmp / "file" / "below", tmp / "taken"};
    for (const auto& base : bases) {
        SCOPED_TRACE(base.string());
        fs::create_directories(tmp / "home");
        ChildOptions o;
        o.environment = launcher_env(tmp / "home", base);
        o.limit = std::chrono::seconds(30);
        const auto run = run_child(TALVERO_EXE, o);
        ASSERT_FALSE(run.killed_at_limit) << "the launcher went on instead of stopping";
        ASSERT_TRUE(run.exit_code.has_value());
        EXPECT_NE(*run.exit_code, 0);
        EXPECT_NE(run.err.find("cannot create the install directory"), std::string::npos)
            << run.err;
        EXPECT_EQ(read_file(tmp / "taken" / "TalveroUser"), "a file where the directory belongs");
        EXPECT_TRUE(fs::is_empty(tmp / "home"));
    }
}
