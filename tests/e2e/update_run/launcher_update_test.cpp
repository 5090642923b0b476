// The launcher updating itself, through the update harness: each offer a channel can
// make, and what is at the program's path afterwards (its bytes), which lines the
// security log and launcher.log hold, and that the application started all the same.
// The "program" the harness may replace is a copy of one real program of this
// machine; the build on offer is a copy of another.
#include "channel_fixture.h"

#include "child_process.h"
#include "update_verify/update_verify.h"

#include <gmock/gmock.h>

#include <functional>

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
    fs::path key() const { return suite_->keys / "keys" / "private_key.pem"; }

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
        const fs::path bytes = dir_ / "to_sign.bin";
        talvero::test::write_file(bytes, update_verify::canonical_bytes(fields));
        ordered_json m = fields;
        m["signature"] =
            trimmed(run_publisher({"sign", "--key", key().string(), "--in", bytes.string()}));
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
            "launcher update failed: ",
            Wrap::read_only_folder},
        // Writes fail past 20 KiB, as on a full disk: the 35 KB build cannot be written,
        // every other file of the run is smaller.
        Row{"DiskFull",
            [](LauncherUpdateTest& t) { t.publish_launcher("1.0.0.1"); },
            false,
            {},
            "launcher update failed: ",
            Wrap::file_size_limit},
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
    expect_application_started(start());
    ASSERT_TRUE(same_bytes(program(), NEW_BUILD));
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

}  // namespace
}  // namespace update_run_test
