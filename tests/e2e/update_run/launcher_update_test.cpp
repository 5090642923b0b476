// The launcher updating itself, through the update harness: each offer a channel can
// make, and what is at the program's path afterwards (its bytes), which lines the
// security log and launcher.log hold, and that the application started all the same.
// The "program" the harness may replace is a copy of one real program of this
// machine; the build on offer is a copy of another.
#include "channel_fixture.h"

#include "child_process.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>

namespace update_run_test {
namespace {

using talvero::test::ChildOptions;
using talvero::test::ChildRun;
using talvero::test::read_file;

constexpr const char* OWN_VERSION = "1.0.0.0";
constexpr const char* OLD_BUILD = "/bin/true";   // the running launcher, as the test has it
constexpr const char* NEW_BUILD = "/bin/false";  // the build on offer

constexpr const char* UNSHARE = "/usr/bin/unshare";
// Programs are compared whole, without printing them.
bool same_bytes(const fs::path& a, const fs::path& b) {
    return read_file(a) == read_file(b);
}

const std::string REFUSED = " — actualizarea launcher-ului refuzată";

// The rows of a table below arrange their offers through it.
class LauncherUpdateTest : public UpdateRunTest {
public:
    using UpdateRunTest::dir_;
    using UpdateRunTest::svc_;

    void SetUp() override {
        UpdateRunTest::SetUp();
        fs::create_directories(program().parent_path());
        fs::copy_file(OLD_BUILD, program());
        fs::permissions(program(),
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        publish();
    }

    fs::path program() const { return dir_ / "Programs" / "Talvero" / "talvero"; }
    fs::path old_program() const { return dir_ / "Programs" / "Talvero" / "talvero.old"; }
    fs::path new_program() const { return dir_ / "Programs" / "Talvero" / "talvero.new"; }
    fs::path key() const { return suite_->publisher.private_key(); }

    // A launcher release of the stable channel by the publisher's launcher command.
    void publish_launcher(const std::string& version,
                          std::vector<std::string> extra = {"--linux", NEW_BUILD}) const {
        std::vector<std::string> args = {
            "launcher",  "--key", key().string(), "--out", channel(STABLE).string(),
            "--version", version};
        args.insert(args.end(), extra.begin(), extra.end());
        run_publisher(args);
    }

    // The channel's launcher manifest with `fields` signed by the publisher's key.
    void put_signed_manifest(const ordered_json& fields) const {
        ordered_json m = fields;
        m["signature"] = suite_->publisher.sign_canonical(fields);
        svc_.put(std::string(STABLE) + "/launcher_manifest.json", m.dump());
    }

    ordered_json served_json(const std::string& name) const {
        return ordered_json::parse(read_file(served(std::string(STABLE) + "/" + name)));
    }

    // One start of the harness as the launcher `version` at program(), which then
    // starts the application. `wrap` runs it under another program (a namespace).
    ChildRun start(const std::string& version = OWN_VERSION,
                   std::vector<std::string> wrap = {}) const {
        ChildOptions o = harness_options(dir_ / "AppData");
        o.args.insert(o.args.end(),
                      {"--launch", "--program", program().string(), "--own-version", version});
        o.environment = talvero::test::environment_without({talvero::test::RECORD_VARIABLE});
        o.environment.push_back(std::string(talvero::test::RECORD_VARIABLE) + "=" +
                                (dir_ / "launch_record.json").string());
        o.limit = std::chrono::seconds(60);
        if (!wrap.empty()) {
            o.args.insert(o.args.begin(), UPDATE_HARNESS_EXE);
            o.args.insert(o.args.begin(), wrap.begin() + 1, wrap.end());
            return talvero::test::run_child(wrap.front(), o);
        }
        return run_update_harness(o);
    }

    std::vector<std::string> launcher_security_lines() const {
        std::vector<std::string> out;
        for (const auto& line : security_log(layout_)) {
            if (line.find("launcher") != std::string::npos) out.push_back(line);
        }
        return out;
    }

    std::string launcher_log() const {
        std::ifstream in(layout_.data_dir / "launcher.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool requested_any_of_the_launcher() {
        for (const auto& name : requested()) {
            if (name.find("launcher") != std::string::npos) return true;
        }
        return false;
    }

    void expect_application_started(const ChildRun& r) const {
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(out_lines(r.out).back(), "launched") << r.out;
        EXPECT_TRUE(
            talvero::test::wait_for_record(dir_ / "launch_record.json", std::chrono::seconds(20)))
            << "the application did not start";
    }
};

// One offer, and what a launcher 1.0.0.0 makes of it.
struct Row {
    const char* name;
    std::function<void(LauncherUpdateTest&)> offer;
    bool replaced;
    std::vector<std::string> security;  // the security log's lines about the launcher, each
                                        // whole or up to a digest the case cannot know
    std::string logged;                 // what launcher.log says about it
    enum class Wrap { none, read_only_folder, file_size_limit } wrap = Wrap::none;
};
using Wrap = Row::Wrap;

// Rows are named by their names alone, in the test's name and its messages.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class LauncherOffers : public LauncherUpdateTest, public ::testing::WithParamInterface<Row> {};

TEST_P(LauncherOffers, LeaveAWholeLauncherAtTheProgramsPathAndStartTheApplication) {
    const Row& row = GetParam();
    row.offer(*this);
    std::vector<std::string> wrap;
    if (row.wrap == Wrap::file_size_limit) {
        // dash counts in 512-byte blocks; an ignored SIGXFSZ stays ignored through exec,
        // so a write past the limit fails (EFBIG) rather than ending the process.
        wrap = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 40 && exec \"$@\"", "sh"};
    }
    if (row.wrap == Wrap::read_only_folder) {
        // The program's folder read-only for the harness alone: a mount namespace of
        // its own with the folder bound over itself read-only (root writes anywhere).
        talvero::test::ChildOptions probe_options;
        probe_options.args = {"--user", "--map-root-user", "--mount", "true"};
        const auto probe = talvero::test::run_child(UNSHARE, probe_options);
        if (probe.exit_code != 0) GTEST_SKIP() << "no user namespaces here: " << probe.err;
        const std::string folder = program().parent_path().string();
        wrap = {UNSHARE,
                "--user",
                "--map-root-user",
                "--mount",
                "sh",
                "-c",
                "f=\"$1\"; shift; mount --bind \"$f\" \"$f\" && mount -o remount,bind,ro \"$f\" "
                "&& exec \"$@\"",
                "sh",
                folder};
    }

    const ChildRun r = start(OWN_VERSION, wrap);

    expect_application_started(r);
    EXPECT_TRUE(same_bytes(program(), row.replaced ? NEW_BUILD : OLD_BUILD))
        << "the program's path holds the " << (row.replaced ? "offered" : "running") << " build";
    EXPECT_FALSE(fs::exists(new_program()));
    EXPECT_FALSE(fs::exists(new_program().string() + ".part"));
    EXPECT_EQ(fs::exists(old_program()), row.replaced);
    if (row.replaced) {
        EXPECT_TRUE(same_bytes(old_program(), OLD_BUILD));
        EXPECT_NE(fs::status(program()).permissions() & fs::perms::owner_exec, fs::perms::none)
            << "the new build keeps the execute bit";
    }
    const auto security = launcher_security_lines();
    ASSERT_EQ(security.size(), row.security.size()) << ::testing::PrintToString(security);
    for (std::size_t i = 0; i < security.size(); ++i) {
        EXPECT_THAT(security[i], ::testing::StartsWith(row.security[i]));
    }
    EXPECT_THAT(launcher_log(), ::testing::HasSubstr(row.logged));
}

const std::string FULL_DIGEST(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Rows, LauncherOffers,
    ::testing::Values(
        Row{"Accepted",
            [](LauncherUpdateTest& t) { t.publish_launcher("1.0.0.1"); },
            true,
            {},
            "launcher update: 1.0.0.1 in place, in force from the next start"},
        Row{"TamperedBinary",
            [](LauncherUpdateTest& t) {
                t.publish_launcher("1.0.0.1");
                t.svc_.put(std::string(STABLE) + "/launcher/talvero", read_file(OLD_BUILD) + "x");
            },
            false,
            {"bootstrapper: launcher refuzat: hash invalid pentru talvero.new: așteptat "},
            "launcher update refused: hash invalid pentru talvero.new"},
        Row{"BadSignature",
            [](LauncherUpdateTest& t) {
                t.publish_launcher("1.0.0.1");
                ordered_json m = t.served_json("launcher_manifest.json");
                std::string sig = m.at("signature");
                sig[10] = sig[10] == '0' ? '1' : '0';
                m["signature"] = sig;
                t.svc_.put(std::string(STABLE) + "/launcher_manifest.json", m.dump());
            },
            false,
            {"bootstrapper: launcher_manifest cu semnătură INVALIDĂ pe talvero-user" + REFUSED},
            "launcher update refused: the launcher manifest does not verify"},
        Row{"Downgrade",
            [](LauncherUpdateTest& t) { t.publish_launcher("0.9.9"); },
            false,
            {"bootstrapper: RETROGRADARE de launcher refuzată pe talvero-user: versiunea semnată "
             "0.9.9, cea care rulează 1.0.0.0"},
            "launcher update refused: the signed version 0.9.9 is not above the running 1.0.0.0"},
        Row{"SignedVersionOtherThanTheHint",
            [](LauncherUpdateTest& t) {
                t.publish_launcher("1.0.0.1");
                ordered_json v = t.served_json("version.json");
                v["launcher_version"] = "1.0.0.2";
                t.svc_.put(std::string(STABLE) + "/version.json", v.dump());
            },
            false,
            {"bootstrapper: launcher_manifest NU bate cu version.json — version.json: "
             "launcher=1.0.0.2, semnat: launcher=1.0.0.1" +
             REFUSED},
            "the signed version 1.0.0.1 is not version.json's 1.0.0.2"},
        Row{"HintWithoutManifest",
            [](LauncherUpdateTest& t) {
                ordered_json v = t.served_json("version.json");
                v["launcher_version"] = "2.0";
                t.svc_.put(std::string(STABLE) + "/version.json", v.dump());
            },
            false,
            {"bootstrapper: launcher_manifest semnat LIPSĂ pe talvero-user" + REFUSED},
            "launcher update refused: no launcher manifest"},
        Row{"ManifestForTheOtherSystemOnly",
            [](LauncherUpdateTest& t) {
                t.publish_launcher("1.0.0.1", {"--windows", NEW_BUILD});
            },
            false,
            {"bootstrapper: launcher_manifest fără sha256 complet pentru talvero pe talvero-user" +
             REFUSED},
            "launcher update refused: no full SHA-256 for talvero"},
        Row{"ShortDigest",
            [](LauncherUpdateTest& t) {
                t.publish_launcher("1.0.0.1");
                ordered_json fields = t.served_json("launcher_manifest.json");
                fields.erase("signature");
                fields["linux_sha256"] = fields.at("linux_sha256").get<std::string>().substr(0, 32);
                t.put_signed_manifest(fields);
            },
            false,
            {"bootstrapper: launcher_manifest fără sha256 complet pentru talvero pe talvero-user" +
             REFUSED},
            "launcher update refused: no full SHA-256 for talvero"},
        Row{"NotAProgramOfThisSystem",
            [](LauncherUpdateTest& t) {
                const fs::path script = t.dir_ / "talvero.sh";
                talvero::test::write_file(script, "#!/bin/sh\nexit 0\n");
                t.publish_launcher("1.0.0.1", {"--linux", script.string()});
            },
            false,
            {"bootstrapper: launcher refuzat: Fișierul semnat „talvero” nu este un program "
             "pentru acest sistem."},
            "launcher update refused: Fișierul semnat „talvero”"},
        Row{"FolderNotWritable",
            [](LauncherUpdateTest& t) { t.publish_launcher("1.0.0.1"); },
            false,
            {},
            "talvero.new.part: access is denied.; the running launcher stays",
            Wrap::read_only_folder},
        // Writes fail past 20 KiB, as on a full disk: the 35 KB build cannot be written,
        // every other file of the run is smaller.
        Row{"DiskFull",
            [](LauncherUpdateTest& t) { t.publish_launcher("1.0.0.1"); },
            false,
            {},
            "talvero.new.part: File too large.; the running launcher stays",
            Wrap::file_size_limit},
        // A download announced past the launcher's size bound is cut off at its start.
        Row{"AnnouncedPastTheSizeBound",
            [](LauncherUpdateTest& t) {
                t.publish_launcher("1.0.0.1");
                t.svc_.set_fault({.target = std::string(STABLE) + "/launcher/talvero",
                                  .content_length = std::to_string(300ull << 20)});
            },
            false,
            {},
            "launcher update failed: the launcher download passed its bound of 256 MiB"},
        Row{"SameBinaryUnderAHigherNumber",
            [](LauncherUpdateTest& t) {
                t.publish_launcher("1.0.0.1", {"--linux", OLD_BUILD});
            },
            false,
            {},
            "launcher update: 1.0.0.1 is the running program itself (the same SHA-256); "
            "nothing replaced"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The ordinary start is untouched: no launcher release, or the running version on
// offer (in another spelling), costs no request and writes nothing about it.
TEST_F(LauncherUpdateTest, NoOfferOrTheRunningVersionFetchesNothingMore) {
    for (const char* hint : {"", "1.0", "1.0.0.0"}) {
        if (*hint) {
            ordered_json v = served_json("version.json");
            v["launcher_version"] = hint;
            svc_.put(std::string(STABLE) + "/version.json", v.dump());
        }
        svc_.clear_log();
        const ChildRun r = start();
        expect_application_started(r);
        EXPECT_FALSE(requested_any_of_the_launcher()) << "hint '" << hint << "'";
        EXPECT_TRUE(same_bytes(program(), OLD_BUILD));
    }
    EXPECT_EQ(launcher_security_lines(), std::vector<std::string>{});
    EXPECT_THAT(launcher_log(), ::testing::Not(::testing::HasSubstr("launcher update")));
}

// After an accepted offer the next start is the new build: it removes the replaced
// one and does not update again.
TEST_F(LauncherUpdateTest, TheNextStartRemovesTheOldBuildAndDoesNotUpdateAgain) {
    publish_launcher("1.0.0.1");
    const ChildRun first = start();
    expect_application_started(first);
    ASSERT_TRUE(same_bytes(program(), NEW_BUILD));
    // The user saw it, with the bytes' progress, and then the run went on as ever.
    const auto lines = out_lines(first.out);
    const auto updating = std::find(lines.begin(), lines.end(), "status:Updating Talvero…");
    ASSERT_NE(updating, lines.end()) << first.out;
    const auto next_status = std::find_if(
        updating + 1, lines.end(), [](const std::string& l) { return l.starts_with("status:"); });
    ASSERT_NE(next_status, lines.end()) << first.out;
    EXPECT_EQ(*next_status, "status:Checking for updates…") << first.out;
    EXPECT_TRUE(std::any_of(updating, next_status,
                            [](const std::string& l) { return l.starts_with("progress:"); }))
        << "no byte progress while the launcher downloaded: " << first.out;
    ASSERT_TRUE(fs::exists(old_program()));

    svc_.clear_log();
    const ChildRun next = start("1.0.0.1");

    expect_application_started(next);
    EXPECT_FALSE(fs::exists(old_program()));
    EXPECT_TRUE(same_bytes(program(), NEW_BUILD));
    EXPECT_FALSE(requested_any_of_the_launcher());
    EXPECT_THAT(launcher_log(),
                ::testing::HasSubstr("removed the left-over " + old_program().string()));
}

// Kills of the launcher step: at its steps, and at seeded random moments of a run
// whose offered build is a large program (/bin/false with 8 MiB of data after its
// image, which the loader never reads), so that they fall into the download, the
// digest and the renames. After each, what is at the
// program's path is one whole build that starts, and the next starts converge on the
// new one and clear what the kill left.
class LauncherKillTest : public LauncherUpdateTest {
protected:
    void SetUp() override {
        LauncherUpdateTest::SetUp();
        talvero::test::write_file(large_build(),
                                  read_file(NEW_BUILD) + std::string(8u << 20, '\x5a'));
    }
    fs::path large_build() const { return dir_ / "large_build"; }

    // A start that the test stops when `stop_when` holds (the child is killed then).
    ChildRun start_until(std::function<bool()> stop_when, std::vector<std::string> extra = {}) {
        ChildOptions o = harness_options(dir_ / "AppData");
        o.args.insert(o.args.end(),
                      {"--program", program().string(), "--own-version", OWN_VERSION});
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.limit = std::chrono::seconds(60);
        o.done_when = std::move(stop_when);
        return run_update_harness(o);
    }

    // The program at its path is one whole build, and it runs.
    void expect_whole_startable_build() const {
        const bool old_build = same_bytes(program(), OLD_BUILD);
        ASSERT_TRUE(old_build || same_bytes(program(), large_build()))
            << "the program's path holds neither build whole";
        const ChildRun r = talvero::test::run_child(program(), {});
        // /bin/true ends with 0, /bin/false (the large build) with 1.
        EXPECT_TRUE(r.exit_code == (old_build ? 0 : 1))
            << "the program did not run: " << r.exit_code.value_or(-1) << " " << r.err;
    }

    // Starts as whatever build is at the program's path until the new one is there
    // and the next start (as the new one) has removed what was left.
    void expect_convergence() {
        const std::string version =
            same_bytes(program(), OLD_BUILD) ? std::string(OWN_VERSION) : std::string("1.0.0.1");
        expect_application_started(start(version));
        ASSERT_TRUE(same_bytes(program(), large_build())) << "the new build is not in place";
        svc_.clear_log();
        expect_application_started(start("1.0.0.1"));
        EXPECT_TRUE(same_bytes(program(), large_build()));
        EXPECT_FALSE(requested_any_of_the_launcher()) << "the new build updated again";
        for (const fs::path& left :
             {old_program(), new_program(), fs::path(new_program().string() + ".part")}) {
            EXPECT_FALSE(fs::exists(left)) << left << " is left";
        }
    }
};

TEST_F(LauncherKillTest, AtEachStepLeavesAWholeBuildAndTheNextStartsConverge) {
    publish_launcher("1.0.0.1", {"--linux", large_build().string()});
    const fs::path paused = dir_ / "paused";
    struct Step {
        const char* name;
        std::function<void()> arrange;
        std::function<bool()> reached;
        std::vector<std::string> extra;
    };
    const std::string part = new_program().string() + ".part";
    const std::vector<Step> steps = {
        {"downloading (the body stalls halfway)",
         [&] {
             svc_.set_fault(
                 {.target = std::string(STABLE) + "/launcher/talvero", .stall_after = 1u << 20});
         },
         [&] { return fs::exists(part) && fs::file_size(part) >= (1u << 20); },
         {}},
        {"downloaded and verified, not yet in place",
         [] {},
         [&] { return fs::exists(paused); },
         {"--pause-at", "launcher downloaded", "--pause-file", paused.string()}},
        {"in place",
         [] {},
         [&] { return fs::exists(paused); },
         {"--pause-at", "launcher replaced", "--pause-file", paused.string()}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        fs::remove(paused);
        fs::remove(program());
        fs::copy_file(OLD_BUILD, program());
        step.arrange();
        const ChildRun killed = start_until(step.reached, step.extra);
        ASSERT_TRUE(step.reached()) << "never reached: " << killed.out << killed.err;
        svc_.clear_faults();

        expect_whole_startable_build();
        expect_convergence();
    }
}

TEST_F(LauncherKillTest, AtSeededMomentsLeavesAWholeBuildAndTheNextStartsConverge) {
    publish_launcher("1.0.0.1", {"--linux", large_build().string()});
    // How long a run takes to the new build's being in place.
    const fs::path paused = dir_ / "paused";
    const auto began = std::chrono::steady_clock::now();
    start_until([&] { return fs::exists(paused); },
                {"--pause-at", "launcher replaced", "--pause-file", paused.string()});
    const auto to_replaced = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(fs::exists(paused));

    const char* given = std::getenv("TALVERO_CRASH_SEED");
    const std::uint64_t base = given && *given ? std::stoull(given) : std::random_device{}();
    for (int i = 0; i < 6; ++i) {
        std::mt19937_64 rng(base + static_cast<std::uint64_t>(i));
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(
            to_replaced.count() / 4, to_replaced.count() * 11 / 10)(rng));
        SCOPED_TRACE("TALVERO_CRASH_SEED=" + std::to_string(base) + " run " + std::to_string(i) +
                     ": killed after " + std::to_string(delay.count()) + " µs of " +
                     std::to_string(to_replaced.count()));
        fs::remove(program());
        fs::remove(old_program());
        fs::copy_file(OLD_BUILD, program());
        const auto started = std::chrono::steady_clock::now();
        start_until([&] { return std::chrono::steady_clock::now() - started >= delay; });
        // Where the kill fell, for whoever replays a seed.
        std::cout << "kill " << i << " after " << delay.count()
                  << " µs: " << (same_bytes(program(), OLD_BUILD) ? "old build" : "new build")
                  << (fs::exists(new_program().string() + ".part") ? ", download cut" : "")
                  << (fs::exists(new_program()) ? ", verified download waiting" : "")
                  << (fs::exists(old_program()) ? ", old build beside" : "") << std::endl;

        expect_whole_startable_build();
        expect_convergence();
    }
}

}  // namespace
}  // namespace update_run_test
