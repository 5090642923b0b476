// What an update-run test stands on: the local storage service with a bucket of its
// own, channels published into it by the real publisher tool under a key pair made
// for the test suite, one account of the identity emulator, and an install layout
// under a temporary APPDATA-style folder.
#pragma once

#include "account/identity.h"
#include "child_process.h"
#include "common/deployment.h"
#include "common/layout.h"
#include "identity_emulator.h"
#include "platform/system.h"
#include "published_channel.h"
#include "recording_window.h"
#include "runtime_standin.h"
#include "storage_service.h"
#include "temp_dir.h"
#include "update/update_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace update_run_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

inline constexpr const char* STABLE = "talvero-user";
inline constexpr const char* BETA = "talvero-user-beta";
inline constexpr const char* PASSWORD = "update-run-password";

inline const std::string ERROR_PREFIX =
    "error:We couldn't finish updating Talvero.\nPlease check your internet connection and "
    "try again.\n\nDetails: ";
inline const std::string LOG_NO_VERSION =
    "bootstrapper: version.json inaccesibil — pornesc versiunea instalată, fără update";
inline const std::string LOG_NO_SHA256 =
    "bootstrapper: runtime_manifest semnat fără sha256 (deploy fără rebuild) — zip verificat "
    "doar cu hash-ul scurt";
inline const std::string MISSING_MANIFEST = "Manifestul semnat lipsește de pe server.";

using talvero::test::requested_name;
using talvero::test::run_publisher;

// The update harness under test: this build's program (UPDATE_HARNESS_EXE), or,
// when TALVERO_WINE_HARNESS names update_harness.exe (the Windows build sets it for
// the Linux suite it drives), that one under Wine.
inline const char* wine_harness() {
    const char* exe = std::getenv("TALVERO_WINE_HARNESS");
    return exe && *exe ? exe : nullptr;
}

// The line end of what the system under test writes: the platform's, or CR LF
// when it is update_harness.exe under Wine.
inline std::string_view written_line_end() {
    return wine_harness() ? std::string_view("\r\n") : talvero::platform::text_line_end();
}

// A line of the harness's output without the '\r' that getline leaves of a Windows
// line end.
inline std::string harness_line(std::string line) {
    if (written_line_end() == "\r\n" && !line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The entries of a log the launcher keeps, each ended by the platform's line end
// (a failure names an entry that is not, or a line feed on its own under CR LF).
inline std::vector<std::string> log_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string_view end = written_line_end();
    std::size_t at = 0;
    for (std::size_t next; (next = text.find(end, at)) != std::string::npos;
         at = next + end.size()) {
        lines.push_back(text.substr(at, next - at));
        if (end != "\n" && lines.back().find('\n') != std::string::npos) {
            ADD_FAILURE() << file.filename().string()
                          << ": a line feed without the line end: " << lines.back();
        }
    }
    if (at < text.size()) {
        ADD_FAILURE() << file.filename().string()
                      << ": an entry without the line end: " << text.substr(at);
        lines.push_back(text.substr(at));
    }
    return lines;
}

// The Windows name of a Linux path: under Wine, drive Z: is the file system's root.
inline std::string windows_name(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

// Runs the harness with o; under Wine its path arguments and the record variable
// as Windows names, and wine64 in the prefix the environment names (WINEPREFIX).
inline talvero::test::ChildRun run_update_harness(talvero::test::ChildOptions o) {
    const char* exe = wine_harness();
    if (!exe) return talvero::test::run_child(UPDATE_HARNESS_EXE, o);
    for (std::string& a : o.args) {
        if (a.starts_with('/')) a = windows_name(a);
    }
    const std::string record = std::string(talvero::test::RECORD_VARIABLE) + "=";
    for (std::string& e : o.environment) {
        if (e.starts_with(record + "/")) e = record + windows_name(e.substr(record.size()));
    }
    o.args.insert(o.args.begin(), exe);
    const char* loader = std::getenv("WINELOADER");
    const std::string wine = loader && *loader ? loader : "/usr/lib/wine/wine64";
    // Under load Wine now and then fails to start a program at all: status 1 and not
    // a byte of output, where the harness always prints its first status line or
    // a reason. Such a start is made once more.
    talvero::test::ChildRun run = talvero::test::run_child(wine, o);
    if (run.exit_code == 1 && run.out.empty() && run.err.empty()) {
        run = talvero::test::run_child(wine, o);
    }
    return run;
}

// A file name given in UTF-8, whatever the system's narrow code page (Windows reads
// a std::string path in the ANSI one).
inline fs::path utf8_path(std::string_view name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

inline ordered_json read_json(const fs::path& file) {
    return ordered_json::parse(talvero::test::read_file(file));
}

// One line per entry of the security log, the "[timestamp] " cut off.
inline std::vector<std::string> security_log(const talvero::InstallLayout& layout) {
    std::vector<std::string> out;
    for (const std::string& line : log_lines(layout.data_dir / "update_security.log")) {
        const auto close = line.find("] ");
        out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
}

inline bool contains(const std::vector<std::string>& v, std::string_view item) {
    return std::find(v.begin(), v.end(), item) != v.end();
}

inline bool any_starts_with(const std::vector<std::string>& v, std::string_view head) {
    return std::any_of(v.begin(), v.end(),
                       [&](const std::string& s) { return s.starts_with(head); });
}

// Suite-wide: one key pair and one emulator account, made once.
struct SuiteState {
    talvero::test::ChannelPublisher publisher;
    talvero::test::EmulatorAccount account;
};

// The lines a harness printed, one event each.
inline std::vector<std::string> out_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(harness_line(line));
    return lines;
}

class UpdateRunTest : public ::testing::Test {
protected:
    // The update_harness run as this suite's account against `storage` (this test's
    // service when empty), its install layout under `base`. Callers add their own
    // options, environment and time limit.
    talvero::test::ChildOptions harness_options(const fs::path& base, std::string storage = {},
                                                std::string password = PASSWORD) const {
        talvero::test::ChildOptions o;
        o.args = {"--identity",   talvero::test::identity_emulator_url(),
                  "--storage",    storage.empty() ? svc_.base_url() : storage,
                  "--bucket",     svc_.bucket(),
                  "--public-key", suite_->publisher.public_key_hex(),
                  "--base",       base.string(),
                  "--email",      email(),
                  "--password",   std::move(password)};
        return o;
    }

    static void SetUpTestSuite() {
        suite_ = std::make_unique<SuiteState>();
        // Mixed case: the channel rule must not depend on how the address is written.
        suite_->account =
            talvero::test::create_account(talvero::test::unique_email("Update-Run"), PASSWORD);
    }
    static void TearDownTestSuite() { suite_.reset(); }

    void SetUp() override {
        talvero::Deployment d = svc_.deployment(talvero::test::identity_emulator_deployment());
        d.public_key_hex = suite_->publisher.public_key_hex();
        talvero::set_deployment(d);
        talvero::account::set_token_state(suite_->account.id_token, suite_->account.refresh_token);
        talvero::create_install_dir(layout_);  // start-up's part, before any run

        talvero::test::install_python_standin(runtime_src());
        talvero::test::install_standin_lib(runtime_src());
        talvero::test::install_recording_app(app_src());
        talvero::test::put_file(app_src() / "helpers.py", "HELPER = 1\n");
        talvero::test::put_file(app_src() / "imagini" / "logo.png", "\x89PNG\r\nlogo");
    }

    static const std::string& email() { return suite_->account.email; }
    static const std::string& id_token() { return suite_->account.id_token; }

    fs::path app_src() const { return dir_ / "src" / "app"; }
    fs::path runtime_src() const { return dir_ / "src" / "runtime"; }
    fs::path channel(std::string_view prefix) const { return svc_.root() / std::string(prefix); }
    fs::path served(std::string_view name) const { return svc_.root() / std::string(name); }

    // Publishes the source folders as a channel of the bucket.
    void publish(std::string_view prefix = STABLE, std::vector<std::string> extra = {}) const {
        suite_->publisher.publish_from(app_src(), runtime_src(), channel(prefix), extra);
    }

    void name_as_tester() const {
        svc_.put(std::string(BETA) + "/testers.json",
                 R"({"emails": ["  )" + upper(email()) + R"(  "]})");
    }

    static std::string upper(std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }

    // One whole run in this thread; the window as it was posted to.
    std::unique_ptr<talvero::testing::RecordingWindow> run(const talvero::InstallLayout& layout,
                                                           std::string_view email_used) const {
        auto window = std::make_unique<talvero::testing::RecordingWindow>();
        talvero::update::UpdateRun run(*window, layout, id_token(), std::string(email_used));
        run._run_update();
        return window;
    }
    std::unique_ptr<talvero::testing::RecordingWindow> run() const { return run(layout_, email()); }

    // A stable user's installation of what the stable channel now offers.
    void install_current() const {
        const auto w = run();
        ASSERT_EQ(w->ending(), std::vector<std::string>{"launch:500"});
        ASSERT_TRUE(layout_.installation_present());
        svc_.clear_log();
    }

    std::vector<std::string> requested() {
        std::vector<std::string> names;
        for (const auto& r : svc_.requests()) names.push_back(requested_name(r.target));
        return names;
    }

    // Another installation of the same user, as start-up leaves it: an empty install folder.
    talvero::InstallLayout fresh_layout(std::string_view name) const {
        talvero::InstallLayout l = talvero::InstallLayout::under(dir_ / std::string(name));
        talvero::create_install_dir(l);
        return l;
    }

    std::string installed_text() const { return talvero::test::read_file(layout_.version_file); }

    static inline std::unique_ptr<SuiteState> suite_;
    talvero::test::TempDir dir_;
    mutable talvero::test::StorageService svc_;
    talvero::InstallLayout layout_ = talvero::InstallLayout::under(dir_ / "AppData");
};

}  // namespace update_run_test
