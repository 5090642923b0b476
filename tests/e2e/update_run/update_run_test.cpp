// The update run end to end in this process: the real storage service over its
// socket, channels signed by the publisher tool, an identity-emulator account, real
// files, and the stand-in runtime's python3 for precompilation. The window is the
// recording one.
#include "channel_fixture.h"

#include "common/json_form.h"

#include <gmock/gmock.h>

#include <chrono>

namespace update_run_test {
namespace {

using talvero::InstallLayout;
using talvero::to_launcher_json;
using talvero::test::put_file;
using talvero::test::read_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

// These lines are compared whole with what the recording window noted, so the "status:" prefix and
// the single ellipsis character belong to the value. The prefix is seven bytes long, which is why
// a later test cuts it off with substr(7) before comparing with statuses().
const std::string CHECKING = "status:Checking for updates…";
const std::string STARTING = "status:Starting Talvero…";
const std::string SKIPPED = "status:Update skipped — starting your current version…";
const std::string OPTIMIZING = "status:Optimizing for faster startup… (only after updates)";

// Flips the last hex digit of a manifest's signature, leaving valid JSON.
void spoil_signature(const fs::path& manifest) {
    // The manifest is parsed and written back, so a refusal afterwards comes from the signature
    // check and not from unreadable JSON. The signature must be present and not empty: at() throws
    // on a missing key, and back() needs a last character.
    ordered_json m = read_json(manifest);
    std::string sig = m.at("signature");
    // A final 0 becomes 1 and anything else becomes 0, so the digit differs from the old one in
    // either case: "…3f" turns into "…30" and "…30" into "…31". The length stays the same and the
    // text stays hexadecimal.
    sig.back() = sig.back() == '0' ? '1' : '0';
    m["signature"] = sig;
    put_file(manifest, m.dump());
}

void append_byte(const fs::path& file) {
    // The stream is a temporary that closes at the end of the statement, so the longer file is on
    // disk before the caller starts a run. One byte at the end is enough to change the digest
    // while the signed manifests still describe the old content.
    std::ofstream(file, std::ios::binary | std::ios::app) << 'x';
}

// The installed record a run of a channel from the publisher ends with: the channel
// record and, last, signed_at and that the delivery was bound.
ordered_json with_signed_at(ordered_json record, const std::string& signed_at) {
    // The record is taken by value, so the caller's JSON is not changed. In an ordered_json a new
    // key goes to the end, while a key that already exists keeps its place and only gets the new
    // value. Callers compare the result as bytes, so that order counts.
    record["signed_at"] = signed_at;
    record["delivery_bound"] = true;
    return record;
}

// The reference sequence for a full run: both steps have work to do, each ends in "Almost done…",
// and precompilation waits until both are finished.
TEST_F(UpdateRunTest, FirstInstallTakesEveryStepInOrderAndRecordsTheDelivery) {
    // A fixed signing time lets the expected record be written down below as a literal instead of
    // being read back from the delivery.
    publish(STABLE, {"--signed-at", "2026-03-01T08:00:00Z"});

    const auto w = run();

    // The optimizing status is expected twice because the runtime's Lib and the application folder
    // are compiled by separate calls, which are checked further down.
    EXPECT_THAT(w->lines_without_progress(),
                ElementsAre(CHECKING, "status:Downloading the new version…",
                            "status:Installing the new version…", "status:Almost done…",
                            "status:Getting the latest improvements…", "status:Almost done…",
                            OPTIMIZING, OPTIMIZING, STARTING, "launch:500"));
    // The raw list is needed here because the progress lines were left out of the comparison
    // above. The size check comes first since the code below indexes from both ends.
    const Lines lines = w->lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "progress:0") << "the bar starts over before the runtime step";
    const auto app_status =
        std::find(lines.begin(), lines.end(), "status:Getting the latest improvements…");
    // This guards the step back to the preceding line: with the status at the very beginning there
    // would be nothing before it. If the status were missing, find() would return end(), and the
    // line before that is the last one, which fails the comparison without reading out of bounds.
    ASSERT_NE(app_status, lines.begin());
    EXPECT_EQ(*(app_status - 1), "progress:0") << "and again before the application step";
    EXPECT_EQ(lines[lines.size() - 2], "progress:100");

    EXPECT_TRUE(layout_.installation_present());
    const ordered_json expected =
        with_signed_at(read_json(channel(STABLE) / "version.json"), "2026-03-01T08:00:00Z");
    // Both records are compared as text, not as parsed JSON, because a later start decides by
    // their bytes whether to write them again.
    EXPECT_EQ(installed_text(), to_launcher_json(expected));
    EXPECT_EQ(read_file(layout_.app_dir / ".installed_version.json"), to_launcher_json(expected));

    const Lines calls = talvero::test::python_calls(layout_.runtime_dir);
    ASSERT_EQ(calls.size(), 2u);
    // The order matters as well as the arguments: the runtime's library is compiled before the
    // application.
    EXPECT_EQ(calls[0], "-m compileall -q -j 0 " + (layout_.runtime_dir / "Lib").string());
    EXPECT_EQ(calls[1], "-m compileall -q -j 0 " + layout_.app_dir.string());
    EXPECT_THAT(security_log(layout_), IsEmpty());
}

// The run still fetches the signed runtime manifest although the versions agree, and stops there:
// neither the application manifest nor a listing is requested.
TEST_F(UpdateRunTest, NothingToUpdateMakesThreeRequestsOverOneConnectionAndRecordsAgain) {
    publish();
    install_current();
    // The installed signed_at differs from the delivery's: it must be the one carried.
    const ordered_json installed =
        with_signed_at(read_json(layout_.version_file), "2026-01-01T00:00:00Z");
    // Writing through to_launcher_json keeps the file in the launcher's own form, so the signing
    // time is what sets it apart from the delivery.
    put_file(layout_.version_file, to_launcher_json(installed));
    // With the copy gone, finding it after the run proves that this run wrote it, not the
    // installation before.
    fs::remove(layout_.app_dir / ".installed_version.json");
    // The installation may have compiled already, so the count is taken now and compared
    // afterwards instead of expecting zero.
    const std::size_t compiles = talvero::test::python_calls(layout_.runtime_dir).size();

    const auto w = run();

    EXPECT_THAT(w->lines_without_progress(), ElementsAre(CHECKING, STARTING, "launch:500"));
    EXPECT_EQ(talvero::test::python_calls(layout_.runtime_dir).size(), compiles)
        << "no precompilation when nothing changed";
    EXPECT_THAT(requested(), ElementsAre(std::string(BETA) + "/testers.json",
                                         std::string(STABLE) + "/version.json",
                                         std::string(STABLE) + "/runtime_manifest.json"));
    // The three requests have to share one connection; opening a new one for each would raise this
    // count to three.
    EXPECT_EQ(svc_.connections(), 1u);
    // The version fields come from the channel and signed_at from the installed record. Taking the
    // delivery's time here would claim a delivery that was not applied.
    const std::string expected = to_launcher_json(
        with_signed_at(read_json(channel(STABLE) / "version.json"), "2026-01-01T00:00:00Z"));
    EXPECT_EQ(installed_text(), expected);
    EXPECT_EQ(read_file(layout_.app_dir / ".installed_version.json"), expected);
}

// A daily start leaves both records alone when they already hold the final record's
// bytes; the same record in other bytes (or a copy that differs) is written again.
TEST_F(UpdateRunTest, NothingToUpdateRewritesARecordOnlyWhenItsBytesDiffer) {
    // Each case sets both files to chosen bytes and an old time, runs once, and then reads from
    // the times whether the files were written.
    publish();
    install_current();
    const fs::path copy = layout_.app_dir / ".installed_version.json";
    const std::string canonical = installed_text();
    const ordered_json record = read_json(layout_.version_file);
    // The same values with an indent of two: equal as JSON but different as bytes, so a comparison
    // of parsed records would miss the difference.
    const std::string spaced = record.dump(2);
    struct Case {
        const char* what;
        std::string installed, copy;
        // One flag serves both files, since a difference in either of them has both written again.
        bool rewritten;
    };
    const Case cases[] = {
        {"both current", canonical, canonical, false},
        {"installed record in other bytes", spaced, canonical, true},
        {"copy in other bytes", canonical, spaced, true},
        {"installed record with a byte more", canonical + " ", canonical, true},
    };
    // A time 400 days back makes a rewrite visible even where file times are coarse. With a recent
    // time, a rewrite within the same tick would look like no write at all.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_file(layout_.version_file, c.installed);
        put_file(copy, c.copy);
        fs::last_write_time(layout_.version_file, long_ago);
        fs::last_write_time(copy, long_ago);
        // The times are read back instead of compared with long_ago, because the file system may
        // round the value it was given.
        const auto installed_stamp = fs::last_write_time(layout_.version_file);
        const auto copy_stamp = fs::last_write_time(copy);

        const auto w = run();

        ASSERT_THAT(w->lines_without_progress(), ElementsAre(CHECKING, STARTING, "launch:500"));
        // The content must be canonical in each case, also where nothing was written; the times
        // below tell the two apart.
        EXPECT_EQ(installed_text(), canonical);
        EXPECT_EQ(read_file(copy), canonical);
        EXPECT_EQ(fs::last_write_time(layout_.version_file) != installed_stamp, c.rewritten);
        EXPECT_EQ(fs::last_write_time(copy) != copy_stamp, c.rewritten);
    }
}

// After the channel decision (testers list, then version.json of the channels tried),
// every storage access of the run goes to `prefix`.
void expect_served_from(const Lines& names, const std::string& prefix, std::size_t decision) {
    // The decision argument is the number of leading requests to skip, and at least one more must
    // follow. ASSERT in a helper leaves only the helper, so the calling test goes on after a
    // failure here.
    ASSERT_GT(names.size(), decision);
    for (std::size_t i = decision; i < names.size(); ++i) {
        const std::string& n = names[i];
        // The slash after the prefix matters: without it, a channel whose name merely begins with
        // this one's would pass as the same channel.
        EXPECT_TRUE(n.starts_with(prefix + "/") || n.starts_with("list:" + prefix + "/")) << n;
    }
    // The loop alone would accept a run that stopped early, so these four accesses prove that both
    // steps took place. The helper therefore suits runs that install the runtime and the
    // application, not starts with nothing to update.
    EXPECT_TRUE(contains(names, prefix + "/runtime_manifest.json"));
    EXPECT_TRUE(contains(names, prefix + "/runtime/runtime.zip"));
    EXPECT_TRUE(contains(names, prefix + "/app_manifest.json"));
    EXPECT_TRUE(contains(names, "list:" + prefix + "/app/"));
}

// A tester falls back to the stable channel when beta has no version.json, and the choice then
// holds for the whole run, without mixing files of the two channels.
TEST_F(UpdateRunTest, BetaUserWithoutBetaVersionIsServedWhollyFromStable) {
    name_as_tester();
    publish(STABLE);
    // Were the beta channel's manifest read, this run would be refused.
    svc_.put(std::string(BETA) + "/runtime_manifest.json", "{}");

    const auto w = run();

    EXPECT_THAT(w->ending(), ElementsAre("launch:500"));
    const Lines names = requested();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], std::string(BETA) + "/testers.json");
    EXPECT_EQ(names[1], std::string(BETA) + "/version.json");
    EXPECT_EQ(names[2], std::string(STABLE) + "/version.json");
    // Two requests are skipped, the testers list and beta's missing version.json, so the check
    // begins with the stable version.json at index 2.
    expect_served_from(names, STABLE, 2);
}

TEST_F(UpdateRunTest, BetaUserWithBetaVersionIsServedFromBeta) {
    name_as_tester();
    publish(STABLE);
    // The file is added after stable was published, so beta alone holds it. Both channels are
    // published from the same source folder, so with the order reversed stable would carry it too
    // and its arrival would prove nothing.
    put_file(app_src() / "beta_only.py", "BETA = True\n");
    publish(BETA);

    const auto w = run();

    EXPECT_THAT(w->ending(), ElementsAre("launch:500"));
    const Lines names = requested();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], std::string(BETA) + "/testers.json");
    // One request is skipped here, since beta's version.json is found at once and already belongs
    // to the chosen channel.
    expect_served_from(names, BETA, 1);
    EXPECT_TRUE(fs::exists(layout_.app_dir / "beta_only.py"));
}

// A version.json that is absent from both channels is no error for an installation: it starts with
// the ordinary status and launch:500, not with the skipped one, and leaves a line in the security
// log.
TEST_F(UpdateRunTest, NoVersionJsonOnEitherChannelStartsTheInstallationUntouched) {
    name_as_tester();
    publish(STABLE);
    install_current();
    const std::string record = installed_text();
    const std::string copy = read_file(layout_.app_dir / ".installed_version.json");
    fs::remove(channel(STABLE) / "version.json");
    // The log is removed so that the exact match below sees lines of this run alone.
    fs::remove(layout_.data_dir / "update_security.log");

    const auto w = run();

    EXPECT_THAT(w->lines_without_progress(), ElementsAre(CHECKING, STARTING, "launch:500"));
    EXPECT_EQ(w->lines()[w->lines().size() - 2], "progress:100");
    EXPECT_THAT(security_log(layout_), ElementsAre(LOG_NO_VERSION));
    EXPECT_THAT(requested(), ElementsAre(std::string(BETA) + "/testers.json",
                                         std::string(BETA) + "/version.json",
                                         std::string(STABLE) + "/version.json"));
    EXPECT_EQ(installed_text(), record);
    EXPECT_EQ(read_file(layout_.app_dir / ".installed_version.json"), copy);

    // Nothing installed: nothing to fall back on.
    const InstallLayout fresh = fresh_layout("Fresh");
    // The same channel and account without an installation: the run ends at the login, and the log
    // stays empty because the fallback line belongs to starting an installed version.
    const auto w2 = run(fresh, email());
    EXPECT_THAT(w2->ending(),
                ElementsAre(ERROR_PREFIX + "Nu pot descărca versiunea aplicației. Verifică "
                                           "internetul și încearcă din nou.",
                            "login"));
    EXPECT_THAT(security_log(fresh), IsEmpty());
}

// The counterpart of the absent file: a version.json that exists but arrives broken, or is not a
// JSON object, ends in the error dialog even though an installation could be started.
TEST_F(UpdateRunTest, VersionJsonThatCannotBeReadEndsInTheErrorDialogDespiteAnInstallation) {
    publish();
    install_current();
    const std::string record = installed_text();
    // The published bytes are kept so that a case without content of its own gets a valid file
    // back. The first case needs that, as its fault must lie in the transfer alone.
    const std::string version = read_file(channel(STABLE) / "version.json");
    const std::string name = std::string(STABLE) + "/version.json";

    struct Case {
        const char* what;
        talvero::test::Fault fault;  // target empty: none
        const char* served;          // nullptr: as published
        const char* details;         // nullptr: the transport's own text
    };
    const Case cases[] = {
        {"connection closed mid-body", {.target = name, .cut_after = 3}, nullptr, nullptr},
        {"not JSON", {}, "<html>Service Unavailable</html>", nullptr},
        {"JSON but not an object", {}, "[1, 2]", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fault of the case before must not reach the next one, whose failure has to come from
        // the content served.
        svc_.reset();
        put_file(channel(STABLE) / "version.json", c.served ? c.served : version);
        if (!c.fault.target.empty()) svc_.set_fault(c.fault);

        const auto w = run();

        const Lines ending = w->ending();
        ASSERT_EQ(ending.size(), 2u);
        // The wording after the prefix comes from the transport or the parser, so the test asks
        // only that some text follows.
        EXPECT_TRUE(ending[0].starts_with(ERROR_PREFIX)) << ending[0];
        EXPECT_GT(ending[0].size(), ERROR_PREFIX.size()) << "details name the failure";
        if (c.details) {
            EXPECT_EQ(ending[0], ERROR_PREFIX + c.details);
        }
        EXPECT_EQ(ending[1], "login");
        EXPECT_FALSE(any_starts_with(requested(), std::string(STABLE) + "/runtime_manifest"));
        EXPECT_EQ(installed_text(), record);
    }
    // One check after the loop covers every case, since nothing removes the log in between: a
    // broken download is not recorded as a security refusal.
    EXPECT_THAT(security_log(layout_), IsEmpty());
}

// The versions agree and there is nothing to install, yet the bad signature still turns the start
// into a skipped update, so the manifest is verified before the run settles on having no work.
TEST_F(UpdateRunTest, BadRuntimeManifestRefusesEvenWithNothingToUpdate) {
    publish();
    install_current();
    const std::string record = installed_text();
    spoil_signature(channel(STABLE) / "runtime_manifest.json");

    const auto w = run();

    EXPECT_THAT(w->lines_without_progress(), ElementsAre(CHECKING, SKIPPED, "launch:800"));
    EXPECT_EQ(w->lines()[w->lines().size() - 2], "progress:100");
    EXPECT_THAT(security_log(layout_),
                ElementsAre("bootstrapper: runtime_manifest cu semnătură INVALIDĂ pe talvero-user "
                            "— update refuzat"));
    EXPECT_EQ(installed_text(), record);
    // The manifest is the last object requested: after the refusal the run reads nothing more from
    // the channel.
    EXPECT_EQ(requested().back(), std::string(STABLE) + "/runtime_manifest.json");

    // Without an installed version to start, the same refusal stops the run with the error dialog
    // and the login.
    const auto w2 = run(fresh_layout("Fresh"), email());
    EXPECT_THAT(w2->ending(), ElementsAre(ERROR_PREFIX + "Semnătura manifestului de runtime este "
                                                         "invalidă. Instalarea a fost oprită.",
                                          "login"));
}

// The version.json is edited without any signing, while the runtime manifest carries both versions
// under its signature. The run compares the two and refuses when either field differs.
TEST_F(UpdateRunTest, VersionRecordThatDisagreesWithTheSignedManifestIsRefused) {
    publish();
    install_current();
    const std::string record = installed_text();
    const ordered_json published = read_json(channel(STABLE) / "version.json");
    const ordered_json signed_fields = read_json(channel(STABLE) / "runtime_manifest.json");
    const std::string signed_app = signed_fields.at("app_version");
    const std::string signed_rt = signed_fields.at("runtime_version");

    struct Case {
        const char* what;
        std::function<void(ordered_json&)> edit;
        // How the two values appear in the log line: an absent field shows as empty text and the
        // number 12345 as its digits, so a field of the wrong type is reported instead of ending
        // the run with a parse error.
        std::string shown_app, shown_rt;
    };
    const Case cases[] = {
        {"another app_version, runtime agreeing",
         [](ordered_json& v) { v["app_version"] = "someone-else"; }, "someone-else", signed_rt},
        {"app_version absent", [](ordered_json& v) { v.erase("app_version"); }, "", signed_rt},
        {"runtime_version not text", [](ordered_json& v) { v["runtime_version"] = 12345; },
         signed_app, "12345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case expects exactly one line, so the line of the case before has to go first.
        fs::remove(layout_.data_dir / "update_security.log");
        // Every edit starts from a fresh copy of the published record; otherwise the erased
        // app_version of the second case would still be missing in the third.
        ordered_json v = published;
        c.edit(v);
        put_file(channel(STABLE) / "version.json", v.dump());

        const auto w = run();

        EXPECT_THAT(w->lines_without_progress(), ElementsAre(CHECKING, SKIPPED, "launch:800"));
        EXPECT_THAT(security_log(layout_),
                    ElementsAre("bootstrapper: version.json NU bate cu runtime_manifest semnat — "
                                "version.json: app=" +
                                c.shown_app + "/rt=" + c.shown_rt + ", semnat: app=" + signed_app +
                                "/rt=" + signed_rt + " — update refuzat"));
        EXPECT_EQ(installed_text(), record);
    }

    // The channel still holds the last case's version.json, with the number as runtime_version,
    // and a first install refuses that too.
    const auto w2 = run(fresh_layout("Fresh"), email());
    EXPECT_THAT(w2->ending(),
                ElementsAre(ERROR_PREFIX + "Versiunea de pe server nu se potrivește cu manifestul "
                                           "semnat (posibil downgrade). Instalarea a fost oprită.",
                            "login"));
}

// The runtime sources are unchanged between the two publications, so the runtime step has nothing
// to do and its missing manifest is not needed. The application has a signed manifest of its own.
TEST_F(UpdateRunTest, MissingRuntimeManifestDoesNotBlockAnApplicationOnlyUpdate) {
    publish();
    install_current();
    put_file(app_src() / "helpers.py", "HELPER = 2\n");
    publish();
    // The manifest is removed after publishing, since publishing would put it back.
    fs::remove(channel(STABLE) / "runtime_manifest.json");

    const auto w = run();

    EXPECT_THAT(w->ending(), ElementsAre("launch:500"));
    EXPECT_EQ(read_file(layout_.app_dir / "helpers.py"), "HELPER = 2\n");
    EXPECT_THAT(security_log(layout_), IsEmpty());
    EXPECT_FALSE(contains(requested(), std::string(STABLE) + "/runtime/runtime.zip"));
    // With no runtime manifest to read, the signing time expected in the record is the one in the
    // application manifest.
    const std::string delivered = read_json(channel(STABLE) / "app_manifest.json").at("signed_at");
    EXPECT_EQ(installed_text(), to_launcher_json(with_signed_at(
                                    read_json(channel(STABLE) / "version.json"), delivered)));
}

// The difference from the test before is the added runtime file: a new runtime cannot be verified
// without its manifest, and the run must not put a new application on the old runtime.
TEST_F(UpdateRunTest, MissingRuntimeManifestRefusesANewRuntimeAndSkipsTheApplicationStep) {
    publish();
    install_current();
    const std::string record = installed_text();
    put_file(runtime_src() / "Lib" / "added.py", "ADDED = 1\n");
    put_file(app_src() / "helpers.py", "HELPER = 2\n");
    publish();
    fs::remove(channel(STABLE) / "runtime_manifest.json");

    const auto w = run();

    EXPECT_THAT(w->lines_without_progress(), ElementsAre(CHECKING, SKIPPED, "launch:800"));
    EXPECT_THAT(security_log(layout_),
                ElementsAre("bootstrapper: runtime refuzat: " + MISSING_MANIFEST));
    const Lines names = requested();
    // The archive is not even downloaded, and the absent application manifest and listing show
    // that the second step did not begin.
    EXPECT_FALSE(contains(names, std::string(STABLE) + "/runtime/runtime.zip"));
    EXPECT_FALSE(contains(names, std::string(STABLE) + "/app_manifest.json"));
    EXPECT_FALSE(any_starts_with(names, "list:"));
    EXPECT_EQ(read_file(layout_.app_dir / "helpers.py"), "HELPER = 1\n");
    EXPECT_FALSE(fs::exists(layout_.runtime_dir / "Lib" / "added.py"));
    EXPECT_EQ(installed_text(), record);
}

// Two runs at once could once leave a runtime holding part of its files under a
// record that names it in full. Such a runtime lacks the marker written last, so the
// next run installs it again although python.exe exists and the versions agree.
TEST_F(UpdateRunTest, ARuntimeThatIsNotWholeIsInstalledAgain) {
    publish();
    install_current();
    const std::string record = installed_text();
    // Only the marker and Lib go; the record and python.exe stay, so a check of those two alone
    // would take this runtime for a good one.
    fs::remove(layout_.runtime_marker());
    fs::remove_all(layout_.runtime_dir / "Lib");

    const auto w = run();

    EXPECT_THAT(w->ending(), ElementsAre("launch:500"));
    EXPECT_TRUE(contains(requested(), std::string(STABLE) + "/runtime/runtime.zip"));
    EXPECT_TRUE(fs::exists(layout_.runtime_marker()));
    EXPECT_TRUE(fs::is_directory(layout_.runtime_dir / "Lib"));
    // The same delivery is installed again, so the record ends with the bytes it had before.
    EXPECT_EQ(installed_text(), record);
}

TEST_F(UpdateRunTest, MissingRuntimeManifestOnAFirstInstallationEndsInTheErrorDialog) {
    publish();
    fs::remove(channel(STABLE) / "runtime_manifest.json");

    const auto w = run();

    // The reason is the same text in the dialog and in the log, where it follows the log's own
    // prefix.
    EXPECT_THAT(w->ending(), ElementsAre(ERROR_PREFIX + MISSING_MANIFEST, "login"));
    EXPECT_THAT(security_log(layout_),
                ElementsAre("bootstrapper: runtime refuzat: " + MISSING_MANIFEST));
    EXPECT_FALSE(contains(requested(), std::string(STABLE) + "/runtime/runtime.zip"));
    // The refusal comes before anything is unpacked or recorded, so the next run is again a first
    // installation.
    EXPECT_FALSE(fs::exists(layout_.runtime_dir));
    EXPECT_FALSE(fs::exists(layout_.version_file));
}

TEST_F(UpdateRunTest, EmptyRuntimeSha256AcceptsTheShortHashAndSaysSoOnEveryRun) {
    publish(STABLE, {"--empty-runtime-sha256"});

    EXPECT_THAT(run()->ending(), ElementsAre("launch:500"));
    EXPECT_TRUE(fs::exists(layout_.python_exe()));
    EXPECT_THAT(security_log(layout_), ElementsAre(LOG_NO_SHA256));

    // The second run has nothing to install but reads the manifest again, so the log gains a
    // second copy of the line.
    EXPECT_THAT(run()->lines_without_progress(), ElementsAre(CHECKING, STARTING, "launch:500"));
    EXPECT_THAT(security_log(layout_), ElementsAre(LOG_NO_SHA256, LOG_NO_SHA256));

    // The short hash still binds the archive.
    append_byte(served(std::string(STABLE) + "/runtime/runtime.zip"));
    // The first installation is current and would not download the archive, so a new one is needed
    // to meet the altered file.
    const InstallLayout fresh = fresh_layout("Fresh");
    const std::string signed_rt =
        read_json(channel(STABLE) / "runtime_manifest.json").at("runtime_version");
    // The expected hash shown is the first 16 characters of the signed runtime_version, followed
    // by an ellipsis. What comes after that is not fixed here, hence the starts_with checks below.
    const std::string reason =
        "hash invalid pentru runtime.zip: așteptat " + signed_rt.substr(0, 16) + "…";
    const Lines ending = run(fresh, email())->ending();
    ASSERT_EQ(ending.size(), 2u);
    EXPECT_TRUE(ending[0].starts_with(ERROR_PREFIX + reason)) << ending[0];
    EXPECT_EQ(ending[1], "login");
    const Lines log = security_log(fresh);
    // The order is part of the check: the note about the missing digest is written first, then the
    // refusal by the short hash.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], LOG_NO_SHA256);
    EXPECT_TRUE(log[1].starts_with("bootstrapper: runtime refuzat: " + reason)) << log[1];
    EXPECT_FALSE(fs::exists(fresh.python_exe()));
}

TEST_F(UpdateRunTest, RuntimeArchiveRefusedByItsDigestStartsTheInstalledVersion) {
    publish();
    install_current();
    const std::string record = installed_text();
    put_file(runtime_src() / "Lib" / "added.py", "ADDED = 1\n");
    publish();
    // The byte is added after publishing, so the signed manifest still describes the archive as it
    // was. The other way round, publishing would replace the altered file.
    append_byte(served(std::string(STABLE) + "/runtime/runtime.zip"));

    const auto w = run();

    // The downloading status appears but the installing one does not: the archive is checked once
    // it has arrived and before it is unpacked.
    EXPECT_THAT(
        w->lines_without_progress(),
        ElementsAre(CHECKING, "status:Downloading the new version…", SKIPPED, "launch:800"));
    const Lines log = security_log(layout_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(
        log[0].starts_with("bootstrapper: runtime refuzat: hash invalid pentru runtime.zip: "))
        << log[0];
    EXPECT_FALSE(fs::exists(layout_.runtime_dir / "Lib" / "added.py"));
    EXPECT_EQ(installed_text(), record);
}

// The two steps are recorded separately: a runtime that was installed stays recorded even when the
// application is refused right after it.
TEST_F(UpdateRunTest, RuntimeInstalledThenApplicationRefusedIsNotDownloadedAgain) {
    publish();
    install_current();
    const ordered_json before = read_json(layout_.version_file);
    put_file(runtime_src() / "Lib" / "added.py", "ADDED = 1\n");
    put_file(app_src() / "helpers.py", "HELPER = 3\n");
    publish();
    // The object in the bucket changes while the signed file map keeps the hash of the real
    // content, so the refusal falls on this one file.
    put_file(served(std::string(STABLE) + "/app/helpers.py"), "HELPER = 'tampered'\n");
    const ordered_json offered = read_json(channel(STABLE) / "version.json");

    const auto w = run();

    EXPECT_THAT(w->ending(), ElementsAre("launch:800"));
    EXPECT_EQ(w->statuses().back(), SKIPPED.substr(7));
    const Lines log = security_log(layout_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(
        log[0].starts_with("bootstrapper: update refuzat: hash invalid pentru helpers.py: "))
        << log[0];
    EXPECT_TRUE(contains(requested(), std::string(STABLE) + "/runtime/runtime.zip"));
    EXPECT_TRUE(fs::exists(layout_.runtime_dir / "Lib" / "added.py"));
    // Expected is the old record with a single field replaced. The application version and signing
    // time must stay old, or the next run would believe the application is current and not repair
    // it.
    ordered_json partial = before;
    partial["runtime_version"] = offered.at("runtime_version");
    EXPECT_EQ(installed_text(), to_launcher_json(partial));

    publish();  // the channel is mended
    // The first run did fetch the archive, so its requests have to be cleared before the absence
    // of the archive can be judged.
    svc_.clear_log();
    const auto w2 = run();

    EXPECT_THAT(w2->ending(), ElementsAre("launch:500"));
    const Lines names = requested();
    // The runtime sources did not change, so the version offered equals the one just recorded and
    // the runtime step has nothing to do.
    EXPECT_FALSE(contains(names, std::string(STABLE) + "/runtime/runtime.zip"));
    EXPECT_TRUE(contains(names, std::string(STABLE) + "/app/helpers.py"));
    EXPECT_EQ(read_file(layout_.app_dir / "helpers.py"), "HELPER = 3\n");
}

TEST_F(UpdateRunTest, UnreadableInstalledRecordRunsBothStepsAsOnAFirstInstallation) {
    publish();
    install_current();
    // The text breaks off before the value, so parsing fails and the run cannot tell which
    // versions are installed, although all the files are in place.
    put_file(layout_.version_file, "{\"runtime_version\": ");

    const auto w = run();

    EXPECT_THAT(w->ending(), ElementsAre("launch:500"));
    EXPECT_THAT(w->statuses(), ::testing::Contains("Downloading the new version…"));
    EXPECT_THAT(w->statuses(), ::testing::Contains("Getting the latest improvements…"));
    const Lines names = requested();
    // Without a recorded version the archive is fetched again, whereas the application step lists
    // its files and compares them with those on disk.
    EXPECT_TRUE(contains(names, std::string(STABLE) + "/runtime/runtime.zip"));
    EXPECT_TRUE(contains(names, "list:" + std::string(STABLE) + "/app/"));
    EXPECT_FALSE(any_starts_with(names, std::string(STABLE) + "/app/"))
        << "files already in place are not fetched again";
    const std::string delivered = read_json(channel(STABLE) / "app_manifest.json").at("signed_at");
    EXPECT_EQ(installed_text(), to_launcher_json(with_signed_at(
                                    read_json(channel(STABLE) / "version.json"), delivered)));
}

// The record is saved after the files, so a failure there leaves a new application under an old
// record. That order is the one that can be repaired: the old record makes the next run check
// again.
TEST_F(UpdateRunTest, RecordThatCannotBeSavedEndsInTheErrorDialogAndTheNextRunRepairs) {
    publish();
    install_current();
    const std::string record = installed_text();
    put_file(app_src() / "helpers.py", "HELPER = 4\n");
    publish();
    const fs::path tmp = layout_.version_file.string() + ".tmp";
    // A folder with a file in it takes the place of the temporary file, so it can neither be
    // opened for writing nor be removed by a plain delete.
    put_file(tmp / "occupied", "");

    const auto w = run();

    const Lines ending = w->ending();
    ASSERT_EQ(ending.size(), 2u);
    EXPECT_TRUE(ending[0].starts_with(ERROR_PREFIX)) << ending[0];
    EXPECT_EQ(ending[1], "login");
    EXPECT_EQ(read_file(layout_.app_dir / "helpers.py"), "HELPER = 4\n")
        << "the update is in place";
    EXPECT_EQ(installed_text(), record);

    fs::remove_all(tmp);
    svc_.clear_log();
    EXPECT_THAT(run()->ending(), ElementsAre("launch:500"));
    // The files already match the signed map, so the repairing run fetches none of them and just
    // completes the record.
    EXPECT_FALSE(any_starts_with(requested(), std::string(STABLE) + "/app/"));
    EXPECT_NE(installed_text(), record);
}

// A failure that is not the network names the file and its cause in the details; the
// dialog's own text stays as it is.
TEST_F(UpdateRunTest, AFullDiskIsNamedInTheDetailsWithTheFile) {
    publish();
    const fs::path tmp = layout_.version_file.string() + ".tmp";
    // Nothing is installed yet, so the folder for the link has to be made first.
    fs::create_directories(tmp.parent_path());
    fs::create_symlink("/dev/full", tmp);  // every write to it fails: no space left

    const Lines ending = run()->ending();

    ASSERT_EQ(ending.size(), 2u);
    // The path named is the temporary file's, since that is where the write fails, and the final
    // record does not appear.
    EXPECT_EQ(ending[0], ERROR_PREFIX + "Cannot write " + tmp.string() + ": the disk is full.");
    EXPECT_EQ(ending[1], "login");
    EXPECT_FALSE(fs::exists(layout_.version_file));
}

// The copy is secondary: the same kind of obstacle that stops a run at the installed record is
// passed over here, and the launch follows.
TEST_F(UpdateRunTest, CopyInTheApplicationFolderThatCannotBeWrittenIsIgnored) {
    publish();
    // The file inside keeps the folder from being replaced or deleted as if it were empty.
    put_file(layout_.app_dir / ".installed_version.json" / "occupied", "");

    const auto w = run();

    EXPECT_THAT(w->ending(), ElementsAre("launch:500"));
    EXPECT_TRUE(fs::is_directory(layout_.app_dir / ".installed_version.json"));
    EXPECT_TRUE(fs::exists(layout_.version_file));
}

TEST_F(UpdateRunTest, OtherFailuresOfTheStepsEndInTheErrorDialogDespiteAnInstallation) {
    publish();
    install_current();
    put_file(runtime_src() / "Lib" / "added.py", "ADDED = 1\n");
    put_file(app_src() / "helpers.py", "HELPER = 5\n");
    publish();

    struct Case {
        const char* what;
        std::string target;
        const char* details;  // nullptr: the storage client's own text
    };
    // The order of the cases matters. The archive fails first, so the new runtime is still
    // outstanding for the second case. With the listing first, the runtime would be installed and
    // recorded, and the archive's fault would not be met.
    const Case cases[] = {
        {"runtime archive answered 500", std::string(STABLE) + "/runtime/runtime.zip", nullptr},
        {"application listing answered 500", "list:" + std::string(STABLE) + "/app/",
         "No app files found at 'talvero-user/app/' — check your connection and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        svc_.reset();
        svc_.set_fault({.target = c.target, .status = 500});

        const Lines ending = run()->ending();

        ASSERT_EQ(ending.size(), 2u);
        EXPECT_TRUE(ending[0].starts_with(ERROR_PREFIX)) << ending[0];
        // A listing that fails is reported in the application step's own words, which can be
        // compared exactly.
        if (c.details) {
            EXPECT_EQ(ending[0], ERROR_PREFIX + c.details);
        }
        EXPECT_EQ(ending[1], "login");
    }
    // Server errors are not refusals of a delivery, so neither case leaves a line.
    EXPECT_THAT(security_log(layout_), IsEmpty());
}

// The archive can live under a prefix of its own while the manifests and the application stay in
// the channel.
TEST_F(UpdateRunTest, RuntimePrefixMovesOnlyTheArchive) {
    publish(STABLE, {"--runtime-prefix", "talvero-shared"});
    const fs::path archive = served(std::string(STABLE) + "/runtime/runtime.zip");
    fs::create_directories(served("talvero-shared/runtime"));
    // Moving the archive instead of copying it leaves none in the channel, so a run that ignored
    // the prefix would fail.
    fs::rename(archive, served("talvero-shared/runtime/runtime.zip"));

    EXPECT_THAT(run()->ending(), ElementsAre("launch:500"));
    const Lines names = requested();
    EXPECT_TRUE(contains(names, "talvero-shared/runtime/runtime.zip"));
    EXPECT_TRUE(contains(names, std::string(STABLE) + "/runtime_manifest.json"));
    EXPECT_FALSE(any_starts_with(names, "talvero-shared/runtime_manifest"));
    EXPECT_TRUE(layout_.installation_present());
}

}  // namespace
}  // namespace update_run_test
