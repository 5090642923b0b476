// The launcher log that real runs of the update harness leave: the events of each
// kind of run in order, and no secret anywhere in the file.
#include "channel_fixture.h"

#include "child_process.h"
#include "common/launcher_log.h"

#include <gmock/gmock.h>

#include <functional>
#include <regex>
#include <sstream>

namespace update_run_test {
namespace {

using talvero::test::ChildOptions;
using talvero::test::ChildRun;
namespace log = talvero::launcher_log;

// Puts a backslash before each character with a meaning in a regex, so paths and names match
// literally: main_user.py becomes main_user\.py. In the replacement, $& stands for the matched
// character.
std::string regex_quoted(std::string_view text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(std::string(text), special, R"(\$&)");
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be, so it goes through unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The defaults describe an ordinary run with the right password, so a caller names only the fields
// that differ.
struct HarnessOptions {
    std::vector<std::string> extra{};
    std::string password = PASSWORD;
    std::string storage{};  // empty: the storage service
    fs::path base{};        // empty: the test's APPDATA folder
};

class LauncherLogRunTest : public UpdateRunTest {
protected:
    using Options = HarnessOptions;

    ChildRun run_harness(const Options& opt) const {
        ChildOptions o = harness_options(opt.base.empty() ? dir_ / "AppData" : opt.base,
                                         opt.storage, opt.password);
        o.args.insert(o.args.end(), opt.extra.begin(), opt.extra.end());
        // Both variables are removed from the inherited environment, so a value set in the
        // developer's shell can't reach the child.
        o.environment = talvero::test::environment_without(
            {talvero::test::RECORD_VARIABLE, "TALVERO_LOG_STDERR"});
        o.environment.push_back(std::string(talvero::test::RECORD_VARIABLE) + "=" +
                                (dir_ / "launch_record.json").string());
        o.limit = std::chrono::seconds(90);
        return run_update_harness(o);
    }

    // Lies under layout_, so it is the log of runs on the default base; a run given another base
    // is not read through it.
    fs::path log_file() const { return layout_.data_dir / log::LOG_FILE_NAME; }

    // The events of the last run in the file (from its start line on).
    std::vector<std::string> last_run_events() const {
        // Cuts each line after its first "] " and starts over at each "start: " event. That event
        // is pushed after the clear, so it comes first in the result. A file with two runs yields
        // only the second; a line without "] " is kept whole.
        std::vector<std::string> events;
        for (const std::string& line : log_lines(log_file())) {
            const auto close = line.find("] ");
            std::string event = close == std::string::npos ? line : line.substr(close + 2);
            if (event.starts_with("start: ")) events.clear();
            events.push_back(event);
        }
        return events;
    }

    // What may never appear in the log: every token and the password, the API key,
    // the full address.
    void expect_no_secret(const std::vector<std::string>& known_tokens) const {
        // Searches the whole file and not just the last run, so the runs made while setting up a
        // row are covered as well.
        const std::string text = talvero::test::read_file(log_file());
        for (const auto& secret : known_tokens) {
            // An empty token would be found at position 0 and a very short one could match by
            // chance, so either stops the check before it blames the log.
            ASSERT_GT(secret.size(), 20u);
            EXPECT_EQ(text.find(secret), std::string::npos) << "a token reached the log";
        }
        // The emulator's ID tokens are JWTs and its refresh tokens base64 JSON: both
        // begin with the encoding of '{"'.
        EXPECT_EQ(text.find("eyJ"), std::string::npos) << "something like a token reached the log";
        // The failed sign-in uses "wrong-" followed by this password, so the same search also
        // finds that mistyped one.
        EXPECT_EQ(text.find(PASSWORD), std::string::npos) << "the password reached the log";
        EXPECT_EQ(text.find(talvero::Deployment::compiled().api_key), std::string::npos)
            << "the API key reached the log";
        // Both sides are lowered, so the address is found in whatever case it was written.
        EXPECT_EQ(lower(text).find(lower(email())), std::string::npos)
            << "the address reached the log";
    }
};

// Each pattern must match one event, in this order; other events may lie between.
void expect_in_order(const std::vector<std::string>& events,
                     const std::vector<std::string>& patterns) {
    // The position only moves forward. With events a, b, c and patterns a, c, the first match
    // leaves it at 1, the second skips b and matches at 2. A pattern must fit a whole event, since
    // regex_match does not search within it.
    std::size_t at = 0;
    for (const auto& p : patterns) {
        const std::regex re(p);
        while (at < events.size() && !std::regex_match(events[at], re)) ++at;
        std::string all;
        for (const auto& e : events) all += "  " + e + "\n";
        ASSERT_LT(at, events.size()) << "no event matching " << p << " in order among:\n" << all;
        // Steps past the matched event, so two equal patterns need two events.
        ++at;
    }
}

// One kind of run: before prepares the channel and installation, then a run with options must end
// with exit_code and leave events that fit patterns.
struct Row {
    const char* name;
    std::function<void()> before;  // the channel and the installation
    HarnessOptions options;
    int exit_code;
    std::vector<std::string> patterns;
};

// NUM and ANY are regex fragments and are joined in as they are; literal text beside them has to
// be escaped.
const std::string NUM = R"(\d+)";
const std::string ANY = ".*";

TEST_F(LauncherLogRunTest, EachKindOfRunLeavesItsEventsAndNoSecret) {
    // The form of the address that the log may show, taken from the logger's own function. That
    // the full address stays out is checked separately in expect_no_secret.
    const std::string who = regex_quoted(log::email_for_log(email()));
    const std::string version_url =
        "GET http://127\\.0\\.0\\.1:" + NUM + "/v0/b/" + regex_quoted(svc_.bucket()) +
        "/o/talvero-user%2Fversion\\.json\\?alt=media -> 200, " + NUM + " B, " + NUM + " ms";
    // Stops before the status so that rows can add 200 or 400. The … after key= is literal: it is
    // what the log shows where the API key would be.
    const std::string sign_in_post =
        "POST http://127\\.0\\.0\\.1:" + NUM +
        "/identitytoolkit\\.googleapis\\.com/v1/accounts:signInWithPassword\\?key=… -> ";
    const std::string start = "start: Talvero " + ANY + " on " + ANY + "; install " +
                              regex_quoted((dir_ / "AppData" / "TalveroUser").string()) +
                              "; data " + regex_quoted(layout_.data_dir.string());
    // Four backslashes in the source are two in the regex, which match one in the log: the
    // dialog's line breaks are written as a backslash and an n, keeping the event on one line.
    const std::string shown_error =
        "shown: We couldn't finish updating Talvero\\.\\\\nPlease check your internet connection "
        "and try again\\.\\\\n\\\\nDetails: ";

    const std::vector<Row> rows = {
        {"first install",
         [this] { publish(); },
         {.extra = {"--launch"}},
         0,
         {start,
          sign_in_post + "200, " + NUM + " B, " + NUM + " ms",
          "sign-in: ok, " + who,
          "step update run: start",
          version_url,
          "channel: talvero-user",
          "versions: installed app= runtime=; offered app=" + ANY,
          "step runtime: start",
          "GET " + ANY + "talvero-user%2Fruntime%2Fruntime\\.zip\\?alt=media -> 200, " + NUM + ANY,
          "step runtime: end, " + NUM + " ms",
          "step app files: start",
          "GET " + ANY + "/o\\?prefix=talvero-user" + ANY + " -> 200, " + ANY,
          "GET " + ANY + "talvero-user%2Fapp%2Fmain_user\\.py\\?alt=media -> 200, " + ANY,
          "step app files: end, " + NUM + " ms",
          "step precompile: start",
          "step precompile: end, " + NUM + " ms",
          "step update run: end, " + NUM + " ms",
          "launch: " + regex_quoted(fs::absolute(layout_.python_exe()).string()) + " " +
              regex_quoted(fs::absolute(layout_.main_user_py()).string()) + " in " +
              regex_quoted(fs::current_path().string()),
          "launched: process " + NUM,
          "exit 0"}},
        {"nothing to update",
         [this] {
             // A first run installs what is offered, so the row's own run has nothing to fetch. In
             // the pattern, \\1 and \\2 repeat the captured installed versions: installed app=7
             // runtime=3 fits only offered app=7 runtime=3.
             publish();
             ASSERT_EQ(run_harness({}).exit_code, 0);
         },
         {},
         0,
         {start, "sign-in: ok, " + who, "step update run: start", version_url,
          "channel: talvero-user",
          "versions: installed app=(.+) runtime=(.+); offered app=\\1 runtime=\\2",
          "step update run: end, " + NUM + " ms", "exit 0"}},
        {"a refused delivery",
         [this] {
             publish();
             ASSERT_EQ(run_harness({}).exit_code, 0);
             // A new delivery whose served bytes the signed manifest does not vouch for.
             talvero::test::put_file(app_src() / "helpers.py", "HELPER = 2\n");
             // The order matters: publishing covers HELPER = 2, and only then are the served bytes
             // replaced. The download therefore answers 200 and the app files step fails on the
             // content. The runtime is unchanged, hence \\2 for it, while the offered app may be
             // any version.
             publish();
             talvero::test::write_file(served(std::string(STABLE) + "/app/helpers.py"),
                                       "HELPER = 666\n");
         },
         {},
         0,
         {start, "sign-in: ok, " + who,
          "versions: installed app=(.+) runtime=(.+); offered app=.+ runtime=\\2",
          "step app files: start",
          "GET " + ANY + "talvero-user%2Fapp%2Fhelpers\\.py\\?alt=media -> 200, " + ANY,
          "step app files: failed, " + NUM + " ms",
          "update skipped: starting the installed version", "step update run: end, " + NUM + " ms",
          "exit 0"}},
        {"a failed sign-in",
         [this] { publish(); },
         {.password = "wrong-" + std::string(PASSWORD)},
         2,
         {start, sign_in_post + "400, " + NUM + " B, " + NUM + " ms",
          "sign-in: failed, " + who + ": .+", "shown: .+", "exit 2"}},
        {"an unreachable service",
         [this] { publish(); },
         // A port nothing listens on: connections are refused at once.
         {.storage = "http://127.0.0.1:9"},
         0,
         {start, "sign-in: ok, " + who, "step update run: start",
          "GET http://127\\.0\\.0\\.1:9/v0/b/" + ANY + " -> failed \\(" + ANY + "\\), 0 B, " + NUM +
              " ms",
          "step update run: failed, " + NUM + " ms", shown_error + ".+", "exit 0"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row on its own installation, channel and log.
        fs::remove_all(dir_ / "AppData");
        // Removes what earlier rows published, including altered files, so each row's before has
        // to publish its own channel.
        fs::remove_all(svc_.root() / STABLE);
        talvero::create_install_dir(layout_);
        // A record left by an earlier launch would satisfy wait_for_record at once, with the wrong
        // session in it.
        fs::remove(dir_ / "launch_record.json");
        row.before();
        // An ASSERT inside before() returns only from that lambda, so the loop has to ask for it
        // here. The flag covers the whole test, so a fatal failure in the previous row's
        // expect_in_order ends the loop here too.
        if (HasFatalFailure()) return;

        const ChildRun r = run_harness(row.options);
        ASSERT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
        expect_in_order(last_run_events(), row.patterns);

        // These are the tokens of the suite's account. The harness signs in by itself, so the
        // token it was given is added below when a launch reveals it.
        std::vector<std::string> tokens = {suite_->account.id_token, suite_->account.refresh_token};
        const auto out = out_lines(r.out);
        if (!out.empty() && out.back() == "launched") {
            // The refresh token this run really used, as the application received it.
            const auto record = talvero::test::wait_for_record(dir_ / "launch_record.json",
                                                               std::chrono::seconds(20));
            ASSERT_TRUE(record) << "the application did not start";
            const auto session =
                nlohmann::json::parse(record->at("env").at("TALVERO_SESSION").get<std::string>());
            tokens.push_back(session.at("refresh_token").get<std::string>());
        }
        expect_no_secret(tokens);
    }
}

// What a harness printed, less the progress steps between 0 and 100, which follow
// the sizes in which the download's bytes arrive.
std::vector<std::string> outcome(const std::string& out) {
    // Of progress:0, progress:37 and progress:100 only the middle one goes; the ends and every
    // other line stay in order, so two runs can be compared exactly.
    std::vector<std::string> lines = out_lines(out);
    std::erase_if(lines, [](const std::string& line) {
        return line.starts_with("progress:") && line != "progress:0" && line != "progress:100";
    });
    return lines;
}

TEST_F(LauncherLogRunTest, AnUnwritableLogLeavesTheOutcomeOfTheRunUnchanged) {
    publish();
    const ChildRun writable = run_harness({.extra = {"--launch"}});
    ASSERT_EQ(writable.exit_code, 0) << writable.out << writable.err;
    // Shows that the run used for comparison did write a log; otherwise the blocked runs would be
    // compared with one that never logged either.
    ASSERT_TRUE(fs::exists(log_file()));

    // The log's place taken by a folder, or the whole data folder by a file.
    const std::vector<std::pair<const char*, std::function<void(const fs::path& base)>>> blocked = {
        {"launcher.log is a folder",
         [](const fs::path& base) {
             // A folder bearing the log's name can't be opened as a file for writing, while the
             // data folder around it stays usable.
             fs::create_directories(base / "Talvero" / log::LOG_FILE_NAME);
         }},
        {"the data folder is a file",
         [](const fs::path& base) { talvero::test::write_file(base / "Talvero", "not a folder"); }},
    };
    for (const auto& [name, block] : blocked) {
        SCOPED_TRACE(name);
        // Each case gets its own empty base, so it is a first install like the run it is compared
        // with; otherwise the status lines would differ.
        const fs::path base = dir_ / (std::string("blocked ") + name);
        // The obstacle must be in place before the harness starts, or the run would create its
        // data folder and log first.
        block(base);
        const ChildRun r = run_harness({.extra = {"--launch"}, .base = base});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // Compares the whole outcome, errors and launch included, so a logging problem that showed
        // up anywhere in the output would fail the test.
        EXPECT_EQ(outcome(r.out), outcome(writable.out));
        EXPECT_TRUE(talvero::InstallLayout::under(base).installation_present());
    }
}

}  // namespace
}  // namespace update_run_test
