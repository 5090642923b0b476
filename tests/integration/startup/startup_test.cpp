#include "common/json_form.h"
#include "platform/process.h"

#include "child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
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

// One launcher per install folder: a second one started beside a running one ends at
// once with status 0, before any start-up step of its own (it runs no stale-executable
// clean-up, so it shows no window and runs no update either). Once the first one has
// crashed, the OS has released the lock and the next launcher starts normally.
TEST(Startup, ASecondLauncherOnTheSameInstallFolderEndsAtOnce) {
    talvero::test::TempDir tmp;
    fs::create_directories(tmp / "home");
    const auto env = launcher_env(tmp / "home", tmp.path());
    const fs::path lock = tmp / "TalveroUser" / "launcher.lock";
    const auto start = [&] {
        return talvero::platform::start_process({TALVERO_EXE, {}, env, false});
    };

    talvero::platform::Child first = start();
    // A failed assertion must not leave the launcher running: it stays up until killed.
    struct KillAtExit {
        talvero::platform::Child& child;
        ~KillAtExit() { child.kill_and_wait(); }
    } first_guard{first};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(fs::exists(lock) && !read_file(lock).empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(read_file(lock), std::to_string(first.id()) + "\n");
    ASSERT_FALSE(first.wait_for(std::chrono::milliseconds(300))) << "the first launcher ended";

    // What a second start-up would act on, had it gone on.
    const fs::path stale = tmp / "Desktop" / "Talvero.exe";
    write_file(stale, "old launcher");
    write_file(tmp / "TalveroUser" / "prefs.json",
               "{\"cleanup_exe\": " + nlohmann::json(stale.string()).dump() + "}");
    write_file(tmp / "TalveroUser" / "runtime.new" / ".runtime_whole", "");
    ChildOptions o;
    o.environment = env;
    o.limit = std::chrono::seconds(10);
    const auto second = run_child(TALVERO_EXE, o);
    ASSERT_EQ(second.exit_code, std::optional<int>(0)) << second.err;
    EXPECT_LT(second.elapsed, std::chrono::milliseconds(1000));
    EXPECT_TRUE(fs::exists(stale)) << "the second launcher ran the start-up steps";
    EXPECT_FALSE(fs::exists(tmp / "TalveroUser" / "runtime"))
        << "the second launcher repaired the install folder without its lock";
    EXPECT_EQ(read_file(lock), std::to_string(first.id()) + "\n");
    EXPECT_FALSE(first.wait_for(std::chrono::milliseconds(0))) << "the first launcher ended";

    first.kill_and_wait();  // a crash: no clean-up of its own
    talvero::platform::Child third = start();
    KillAtExit third_guard{third};
    EXPECT_FALSE(third.wait_for(std::chrono::milliseconds(1500)))
        << "the next launcher found the lock of a crashed one still held";
    EXPECT_FALSE(fs::exists(stale)) << "the next launcher ran its start-up steps";
}

// A link planted in the lock file's place: the launcher runs without the lock (its
// start-up steps go on) and the file the link names is never written.
TEST(Startup, ALinkInTheLockFilesPlaceRunsWithoutTheLockAndLeavesItsTargetAlone) {
    talvero::test::TempDir tmp;
    fs::create_directories(tmp / "home");
    const fs::path target = tmp / "home" / "thesis.txt";
    write_file(target, "three years of work\n");
    fs::create_directories(tmp / "TalveroUser");
    fs::create_symlink(target, tmp / "TalveroUser" / "launcher.lock");
    const fs::path stale = tmp / "Desktop" / "Talvero.exe";
    write_file(stale, "old launcher");
    write_file(tmp / "TalveroUser" / "prefs.json",
               "{\"cleanup_exe\": " + nlohmann::json(stale.string()).dump() + "}");

    const auto run =
        start_launcher(launcher_env(tmp / "home", tmp.path()), [&] { return !fs::exists(stale); });

    EXPECT_FALSE(fs::exists(stale)) << "the launcher did not go on with its start-up: " << run.err;
    EXPECT_NE(run.err.find("running without the install folder's lock"), std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(target), "three years of work\n");
    EXPECT_TRUE(fs::is_symlink(tmp / "TalveroUser" / "launcher.lock"));
}

// Before anything else, under the lock: a runtime that a stopped swap left missing is
// put back (the new one when it is whole, else the old one), and the left-overs of
// earlier runs go.
TEST(Startup, RepairsAMissingRuntimeAndClearsLeftovers) {
    struct Case {
        const char* what;
        std::vector<const char*> trees;  // runtime.new (whole) and/or runtime.old
        std::string python;              // the runtime's python.exe afterwards
    };
    const Case cases[] = {
        {"a whole runtime.new", {"runtime.new", "runtime.old"}, "runtime.new"},
        {"only runtime.old", {"runtime.old"}, "runtime.old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        talvero::test::TempDir tmp;
        fs::create_directories(tmp / "home");
        const fs::path install = tmp / "TalveroUser";
        for (const char* t : c.trees) {
            write_file(install / t / "python.exe", t);
            write_file(install / t / ".runtime_whole", "");
        }
        const char* leftovers[] = {"runtime.zip", "runtime.zip.part", "main_user.py.part",
                                   "old.zip.part", "old.zip.part.json"};
        for (const char* f : leftovers) write_file(install / f, "left over");
        fs::last_write_time(install / "old.zip.part",
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
        // A partial with its record is kept for the next download to go on with.
        const char* kept[] = {"other.zip.part", "other.zip.part.json"};
        for (const char* f : kept) write_file(install / f, "kept");
        const auto repaired = [&] {
            return fs::exists(install / "runtime" / "python.exe") &&
                   !fs::exists(install / "runtime.new") && !fs::exists(install / "runtime.old") &&
                   !fs::exists(install / "runtime.zip.part");
        };

        const auto run = start_launcher(launcher_env(tmp / "home", tmp.path()), repaired);

        EXPECT_FALSE(run.killed_at_limit) << run.err;
        ASSERT_TRUE(fs::exists(install / "runtime" / "python.exe")) << run.err;
        EXPECT_EQ(read_file(install / "runtime" / "python.exe"), c.python);
        for (const char* gone : {"runtime.new", "runtime.old"}) {
            EXPECT_FALSE(fs::exists(install / gone)) << gone;
        }
        for (const char* f : leftovers) EXPECT_FALSE(fs::exists(install / f)) << f;
        for (const char* f : kept) EXPECT_TRUE(fs::exists(install / f)) << f;
    }
}
