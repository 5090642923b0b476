// Attacks on one signed delivery by a storage service (or the path to it) that holds
// no key: two releases signed by the publisher tool, their objects recombined in the
// bucket, and one real update run per row. Each row states what stays installed (the
// application folder and the runtime, file by file), what is recorded, how the run
// ends (the installed version started, the new one, or nothing) and exactly which
// security-log lines the run wrote.
#include "channel_fixture.h"

#include "file_tree.h"

#include "common/json_form.h"
#include "update_verify/update_verify.h"

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <optional>
#include <tuple>

namespace update_run_test {
namespace {

using talvero::to_launcher_json;
using talvero::test::put_file;
using talvero::test::read_file;
using Files = talvero::test::FileSet;
using Lines = std::vector<std::string>;

// Fixed times, one day apart, make r2 the newer release and let the expected log lines quote them
// exactly.
constexpr const char* R1_AT = "2026-10-01T08:00:00Z";
constexpr const char* R2_AT = "2026-10-02T08:00:00Z";

// The LOG_ texts below carry no "bootstrapper: " prefix, because filled() adds it to each expected
// line.
const std::string LOG_BAD = "manifest cu semnătură INVALIDĂ pe talvero-user — update refuzat";
const std::string LOG_META_BAD = "manifest cu semnătură de VERSIUNE invalidă — update refuzat";
const std::string LOG_META_ABSENT =
    "manifest fără semnătură de versiune (deploy vechi) — fără apărare la retrogradare";
const std::string LOG_DELIVERY_BAD = "manifest cu semnătură de LIVRARE invalidă — update refuzat";
const std::string REFUSED_BAD = "update refuzat: Semnătura manifestului de update este invalidă.";
// Kept without "update refuzat: " because it serves twice: alone as the details of the error
// dialog, and behind that prefix as a log line.
const std::string NOT_THE_DELIVERY =
    "Versiunea de pe server nu se potrivește cu livrarea semnată (posibil downgrade). "
    "Instalarea a fost oprită.";
const std::string SHORT_RUNTIME_DIGEST =
    "Hash-ul semnat al runtime-ului este prea scurt sau nevalid (sunt necesare cel puțin 32 de "
    "cifre hexazecimale). Instalarea a fost oprită.";

// Every regular file under root with its content, leaving out what the launcher and
// the stand-ins write beside the delivered files.
Files tree(const fs::path& root) {
    // The same filter is applied to sources and installed folders, so two trees are equal only
    // when the delivered files match in name and content.
    return talvero::test::tree(root, {.leave_out = [](const std::string& rel) {
                                   return rel.find("__pycache__") != std::string::npos ||
                                          rel == ".installed_version.json" ||
                                          rel == ".runtime_whole" || rel == "python_calls.log";
                               }});
}

void copy_tree(const fs::path& from, const fs::path& to) {
    // The target is removed first, so nothing of an earlier release survives in it: this is a
    // replacement, not a merge. It works for a single file as well as a folder, which Bucket::take
    // relies on.
    fs::remove_all(to);
    // fs::copy creates the last folder of the target but not the ones above it.
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive);
}

// As a starting point, none means a first installation; as a result, it means that no delivered
// file may be present.
enum class Release { none, r1, r2 };

// How the bucket looks for the run under test, built from the two releases.
class Bucket;
using Serve = std::function<void(Bucket&)>;

// The table fills these fields by position, so a field inserted in the middle shifts the values of
// the rows after it. New fields belong at the end with a default, which lets existing rows leave
// them out.
struct Row {
    const char* name;
    Release installed;        // what a run installed before the attack
    Serve serve;              // the stable channel as the attacker serves it
    Release installed_after;  // what APP_DIR and the runtime hold after the run
    std::string ending;       // "launch:800", "launch:500" or the error dialog's details
    // Lines may hold placeholders such as {r1_rt}, replaced after the run by values read from the
    // published releases, since digests are not known when the table is written.
    Lines log;                // the run's security-log lines, after "bootstrapper: "
    // The record after the run: nullopt for "as before the run"; otherwise the
    // release's version record, with signed_at (when not empty) and the binding.
    std::optional<Release> recorded{};
    // Empty means that the release's published version.json is expected with no signing time put
    // into it.
    std::string recorded_signed_at{};
    // When true, delivery_bound = true is expected in the record; when false, the field is not
    // added to the expected text.
    bool recorded_bound = true;
    Serve first{};  // a genuine channel a run installed after `installed`, before the attack
    std::optional<Release> runtime_after{};      // when not that of installed_after
    bool installation_predates_binding = false;  // its record does not say bound
    bool require_bound = false;                  // a build that asks for bound deliveries only
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace; without
// it a failing row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Release sources live in src/, signed publications in releases/<variant>/<channel>, and the
// served channel is a copy of one of these. Tests recombine only that copy, so the sources stay
// valid as the expected result and the publications can be reused as parts.
class DeliveryAttackTest : public UpdateRunTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        UpdateRunTest::SetUp();
        for (const Release r : {Release::r1, Release::r2}) {
            talvero::test::install_python_standin(src(r) / "runtime");
            talvero::test::install_standin_lib(src(r) / "runtime");
            talvero::test::install_recording_app(src(r) / "app");
            put_file(src(r) / "app" / "imagini" / "logo.png", "\x89PNG\r\nlogo");
        }
        // helpers.py exists in both releases with different content, which shows a replaced file;
        // old_only.py shows a removed one.
        put_file(src(Release::r1) / "app" / "helpers.py", "HELPER = 1\n");
        put_file(src(Release::r1) / "app" / "old_only.py", "REMOVED_IN_R2 = True\n");
        put_file(src(Release::r2) / "app" / "helpers.py", "HELPER = 2\n");
        // The runtimes differ by this one file, which is enough to give each its own digest and to
        // tell which runtime is installed.
        put_file(src(Release::r2) / "runtime" / "Lib" / "newer.py", "NEWER = 1\n");
    }

public:
    // Only r1 and r2 have sources. Callers must keep Release::none away, since every value other
    // than r1 yields "r2".
    static const char* label(Release r) { return r == Release::r1 ? "r1" : "r2"; }
    fs::path src(Release r) const { return dir_ / "src" / label(r); }

    // Publishes a release's sources as `variant` into a folder whose last name is the
    // channel (the publisher's default channel); the folder.
    fs::path publish_release(Release r, const std::string& variant,
                             std::vector<std::string> extra = {},
                             const std::string& channel_name = STABLE) const {
        // The variant is part of the path, so several publications of the same release can exist
        // side by side during one test.
        const fs::path out = dir_ / "releases" / variant / channel_name;
        std::vector<std::string> args = {"publish",
                                         "--key",
                                         suite_->publisher.private_key().string(),
                                         "--app",
                                         (src(r) / "app").string(),
                                         "--runtime",
                                         (src(r) / "runtime").string(),
                                         "--out",
                                         out.string(),
                                         "--signed-at",
                                         r == Release::r1 ? R1_AT : R2_AT,
                                         "--app-version",
                                         r == Release::r1 ? "1.0" : "2.0"};
        // A --runtime, --signed-at or --app-version of the row's replaces the release's own.
        for (const char* option : {"--runtime", "--signed-at", "--app-version"}) {
            // Example: for r1 with extra {"--signed-at", R2_AT}, the value R1_AT in args is
            // overwritten with R2_AT and the pair leaves extra, so the publisher gets the option
            // once. The search is repeated for each option because the erase invalidates iterators
            // into extra.
            const auto given = std::find(extra.begin(), extra.end(), option);
            if (given == extra.end() || given + 1 == extra.end()) continue;
            *(std::find(args.begin(), args.end(), option) + 1) = *(given + 1);
            extra.erase(given, given + 2);
        }
        // What is left are options without a default here, such as --no-delivery-signature or
        // --runtime-version.
        args.insert(args.end(), extra.begin(), extra.end());
        run_publisher(args);
        return out;
    }

    fs::path stable() const { return channel(STABLE); }

    // Signs with the same publisher key that publish_release uses, so a changed manifest can still
    // carry valid signatures.
    std::string sign(const ordered_json& value) const {
        return suite_->publisher.sign_canonical(value);
    }

    // Brings the machine to a known state through a real update run, not by copying files, so the
    // installed record is the one the launcher itself writes. The tree check makes sure that the
    // row starts from the complete release.
    void install(Release r) {
        copy_tree(publish_release(r, std::string("installed-") + label(r)), stable());
        const auto w = run();
        ASSERT_EQ(w->ending(), Lines{"launch:500"});
        ASSERT_EQ(tree(layout_.app_dir), tree(src(r) / "app"));
        svc_.clear_log();
    }

    // Builds the expected text of the installed record from the published version.json of r1 or
    // r2. That publication is made by the Bucket constructor, so a Bucket must exist before this
    // is called. Variants such as r2-old are also compared against the plain release's record.
    std::string recorded(Release r, const std::string& signed_at, bool bound) const {
        ordered_json record = read_json(dir_ / "releases" / label(r) / STABLE / "version.json");
        if (!signed_at.empty()) record["signed_at"] = signed_at;
        if (bound) record["delivery_bound"] = true;
        return to_launcher_json(record);
    }

    // Bucket needs this for svc_, used to replace the listing; the other members it calls are
    // public.
    friend class Bucket;
};

// The attacker's tools: whole releases and single objects of them put into the
// stable channel of the bucket.
class Bucket {
public:
    // Publishes both releases untouched into their own folders. The served channel does not change
    // until serve() is called, so an installation made earlier is not disturbed.
    explicit Bucket(DeliveryAttackTest& t) : t_(t) {
        r1_ = t.publish_release(Release::r1, "r1");
        r2_ = t.publish_release(Release::r2, "r2");
    }

    const fs::path& r1() const { return r1_; }
    const fs::path& r2() const { return r2_; }
    fs::path variant(Release r, const std::string& name, std::vector<std::string> extra,
                     const std::string& channel_name = STABLE) {
        return t_.publish_release(r, name, std::move(extra), channel_name);
    }

    fs::path runtime_src(Release r) const { return t_.src(r) / "runtime"; }
    // Replaces the whole stable channel, so a row calls it before take(), put_manifest(),
    // edit_version() or list_without(); a later call would discard their file changes.
    void serve(const fs::path& release) { copy_tree(release, t_.stable()); }
    // One object (or folder) of another release in its place.
    void take(const fs::path& release, const std::string& name) {
        // The named object is replaced as a whole: taking "app" from r1 over r2 also removes the
        // files that only r2 has.
        copy_tree(release / name, t_.stable() / name);
    }
    ordered_json manifest() const { return read_json(t_.stable() / "app_manifest.json"); }
    // Writes the manifest without signing it again. A row that wants valid signatures must compute
    // them with sign() first.
    void put_manifest(const ordered_json& m) {
        put_file(t_.stable() / "app_manifest.json", m.dump());
    }
    // Edits the version record in place, leaving the signatures in the application manifest as
    // they were.
    void edit_version(const std::function<void(ordered_json&)>& edit) {
        ordered_json v = read_json(t_.stable() / "version.json");
        edit(v);
        put_file(t_.stable() / "version.json", v.dump());
    }
    // The listing the service answers for the application folder, without `left_out`.
    void list_without(const std::vector<std::string>& left_out) {
        // Only the answer to the listing request changes; the objects left out stay in the bucket
        // and can still be fetched by name.
        ordered_json items = ordered_json::array();
        for (const auto& [rel, content] : tree(t_.stable() / "app")) {
            if (std::find(left_out.begin(), left_out.end(), rel) == left_out.end()) {
                items.push_back({{"name", std::string(STABLE) + "/app/" + rel}});
            }
        }
        // Status 200 with a well-formed body makes the shortened listing look like an ordinary,
        // complete answer.
        t_.svc_.set_fault({.target = std::string("list:") + STABLE + "/app/",
                           .status = 200,
                           .body = ordered_json{{"items", items}}.dump()});
    }
    std::string sign(const ordered_json& v) const { return t_.sign(v); }

private:
    DeliveryAttackTest& t_;
    fs::path r1_, r2_;
};

// A signed runtime field of a published release.
std::string runtime_field(const fs::path& release, const char* key) {
    return read_json(release / "runtime_manifest.json").at(key).get<std::string>();
}

// The lambdas only describe the channel. They run later, inside the test, when a Bucket for that
// test exists.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // One signature over the whole delivery.
        {"OlderFilesUnderTheNewerIdentity",
         Release::r1,
         [](Bucket& b) {
             // The older file map arrives with its own signature, which is genuine for that map.
             // The version fields and the delivery signature remain those of r2, so the mixture
             // shows only when the signature over the whole delivery is checked.
             b.serve(b.r2());
             ordered_json m = b.manifest();
             const ordered_json older = read_json(b.r1() / "app_manifest.json");
             m["files"] = older["files"];
             m["signature"] = older["signature"];
             b.put_manifest(m);
             b.take(b.r1(), "app");
         },
         Release::r1,
         "launch:800",
         {LOG_DELIVERY_BAD, LOG_BAD, REFUSED_BAD}},
        {"OlderFilesUnderTheNewerIdentityUnbound",
         Release::r1,
         [](Bucket& b) {
             b.serve(b.r2());
             ordered_json m = b.manifest();
             const ordered_json older = read_json(b.r1() / "app_manifest.json");
             m["files"] = older["files"];
             m["signature"] = older["signature"];
             // With the delivery signature gone, the remaining ones are each genuine for what they
             // cover. The refusal rests on the local record: r1 was installed as a bound delivery,
             // so an offer without that signature counts as a possible downgrade.
             m.erase("delivery_signature");
             b.put_manifest(m);
             b.take(b.r1(), "app");
         },
         Release::r1,
         "launch:800",
         {"RETROGRADARE posibilă refuzată pe talvero-user: livrarea propusă nu are semnătura "
          "livrării, cea instalată o are",
          "update refuzat: Versiunea de pe server nu are semnătura livrării, deși cea instalată o "
          "are (posibil downgrade). Instalarea a fost oprită."}},
        // The older runtime replayed, the application step agreeing or refusing.
        {"OlderRuntimeReplayedUnderTheNewerDelivery",
         Release::r2,
         [](Bucket& b) {
             // The version record, runtime manifest and runtime all come from r1 and agree with
             // each other. They contradict the signed r2 manifest, which names version 2.0 and the
             // r2 runtime, so the installed r2 has to stay.
             b.serve(b.r2());
             b.take(b.r1(), "runtime_manifest.json");
             b.take(b.r1(), "runtime");
             b.take(b.r1(), "version.json");
         },
         Release::r2,
         "launch:800",
         {"version.json NU bate cu livrarea semnată — version.json: app=1.0/rt={r1_rt}, semnat: "
          "app=2.0/rt={r2_rt} — update refuzat",
          "update refuzat: " + NOT_THE_DELIVERY}},
        {"OlderRuntimeReplayedWithItsOwnDelivery",
         Release::r2,
         [](Bucket& b) { b.serve(b.r1()); },
         Release::r2,
         "launch:800",
         {std::string("RETROGRADARE refuzată pe talvero-user: livrarea propusă e semnată ") +
              R1_AT + ", cea instalată " + R2_AT,
          "update refuzat: Versiunea de pe server este mai veche decât cea instalată. Instalarea a "
          "fost oprită."}},
        // Only verified times are recorded.
        {"FreezeByAPlantedTime",
         Release::none,
         [](Bucket& b) {
             b.serve(b.r1());
             ordered_json m = b.manifest();
             // Without the version signature, the time in version.json is vouched for by nothing.
             // Recording the year 9999 would make every later genuine release look older than the
             // installed one and be refused. The row expects R1_AT, the time published with the
             // signed delivery, and a record that says bound in spite of the planted false.
             m.erase("meta_signature");
             b.put_manifest(m);
             b.edit_version([](ordered_json& v) {
                 v["signed_at"] = "9999-12-31T23:59:59Z";
                 v["delivery_bound"] = false;
             });
         },
         Release::r1,
         "launch:500",
         {LOG_META_ABSENT},
         Release::r1,
         R1_AT},
        {"FreezeByAPlantedTimeOnAnOldChannel",
         Release::none,
         [](Bucket& b) {
             // Here neither the delivery signature nor the version signature is left, so no time
             // is verified. The expected record is r1's own version record with neither planted
             // value: a copied delivery_bound = true would make later unbound releases of the same
             // channel be refused.
             b.serve(b.variant(Release::r1, "r1-old", {"--no-delivery-signature"}));
             ordered_json m = b.manifest();
             m.erase("meta_signature");
             b.put_manifest(m);
             b.edit_version([](ordered_json& v) {
                 v["signed_at"] = "9999-12-31T23:59:59Z";
                 v["delivery_bound"] = true;
             });
         },
         Release::r1,
         "launch:500",
         {LOG_META_ABSENT},
         Release::r1,
         "",
         false},
        // A newer delivery under another release's records.
        {"NewerDeliveryUnderAnOlderVersionRecordOnAFirstInstall",
         Release::none,
         [](Bucket& b) {
             // On a first installation there is no earlier signing time or record to compare with.
             // The mismatch must be found within the offer itself: version.json says 1.0 while the
             // signed delivery says 2.0, and the run ends in the error dialog with nothing
             // installed.
             b.serve(b.r1());
             b.take(b.r2(), "app_manifest.json");
             b.take(b.r2(), "app");
         },
         Release::none,
         NOT_THE_DELIVERY,
         {"version.json NU bate cu livrarea semnată — version.json: app=1.0/rt={r1_rt}, semnat: "
          "app=2.0/rt={r2_rt} — update refuzat",
          "update refuzat: " + NOT_THE_DELIVERY}},
        {"InstalledDeliveryUnderANewerVersionRecord",
         Release::r1,
         [](Bucket& b) {
             // The reverse mixture: the signed manifest is the one already installed, but the
             // version record and the runtime are those of r2. The offer has to be refused before
             // r2's runtime replaces the installed one.
             b.serve(b.r2());
             b.take(b.r1(), "app_manifest.json");
             b.take(b.r1(), "app");
         },
         Release::r1,
         "launch:800",
         {"version.json NU bate cu livrarea semnată — version.json: app=2.0/rt={r2_rt}, semnat: "
          "app=1.0/rt={r1_rt} — update refuzat",
          "update refuzat: " + NOT_THE_DELIVERY}},
        {"RuntimeOfAnotherReleaseUnderTheSameVersions",
         Release::none,
         [](Bucket& b) {
             // Both releases get the same application and runtime version, so comparing version
             // strings cannot reveal the exchange. Only the signed runtime digest differs, which
             // is why the expected log line quotes both digests.
             const std::vector<std::string> same = {"--app-version", "same", "--runtime-version",
                                                    std::string(32, 'e')};
             const fs::path older = b.variant(Release::r1, "r1-same", same);
             b.serve(b.variant(Release::r2, "r2-same", same));
             // The runtime and its manifest are moved together, so they match each other and the
             // conflict lies only with the delivery signed for r2.
             b.take(older, "runtime_manifest.json");
             b.take(older, "runtime");
         },
         Release::none,
         NOT_THE_DELIVERY,
         {"runtime_manifest NU bate cu livrarea semnată — runtime_manifest: rt=" +
              std::string(32, 'e') + "/sha256={r1_sha}, semnat: rt=" + std::string(32, 'e') +
              "/sha256={r2_sha} — update refuzat",
          "update refuzat: " + NOT_THE_DELIVERY}},
        // A delivery for another channel.
        {"BetaDeliveryServedOnStable",
         Release::r1,
         [](Bucket& b) { b.serve(b.variant(Release::r2, "r2-beta", {}, BETA)); },
         Release::r1,
         "launch:800",
         {"livrare semnată pentru talvero-user-beta servită pe talvero-user — update refuzat",
          "update refuzat: Livrarea de pe server este semnată pentru alt canal. Instalarea a fost "
          "oprită."}},
        // The signed map is the delivery.
        {"ListingLeavesOutSignedFiles",
         Release::r1,
         [](Bucket& b) {
             // The run must still end with the complete r2, including the two unlisted files,
             // which shows that the files to fetch come from the signed map and not from the
             // listing.
             b.serve(b.r2());
             b.list_without({"helpers.py", "imagini/logo.png"});
         },
         Release::r2,
         "launch:500",
         {},
         Release::r2,
         R2_AT},
        // No short digest vouches for code.
        {"RuntimeVouchedForByFourDigits",
         Release::r1,
         [](Bucket& b) {
             // The probe is published only to learn the real runtime digest. The second
             // publication leaves runtime_sha256 empty and uses the first four digits as the
             // runtime version, so the short value does match the runtime and only its length can
             // cause the refusal. In the expected log, substr(14) cuts as many characters as
             // "bootstrapper: " has, because filled() puts that prefix back.
             const fs::path probe = b.variant(Release::r2, "r2-probe", {});
             b.serve(b.variant(Release::r2, "r2-short",
                               {"--empty-runtime-sha256", "--runtime-version",
                                runtime_field(probe, "runtime_sha256").substr(0, 4)}));
         },
         Release::r1,
         "launch:800",
         {LOG_NO_SHA256.substr(14), "runtime refuzat: " + SHORT_RUNTIME_DIGEST}},
        {"RuntimeVouchedForByFourDigitsOnAFirstInstall",
         Release::none,
         [](Bucket& b) {
             // The same offer with no runtime in place: there is nothing older to start, so the
             // run ends in the error dialog instead of a launch.
             const fs::path probe = b.variant(Release::r2, "r2-probe", {});
             b.serve(b.variant(Release::r2, "r2-short",
                               {"--empty-runtime-sha256", "--runtime-version",
                                runtime_field(probe, "runtime_sha256").substr(0, 4)}));
         },
         Release::none,
         SHORT_RUNTIME_DIGEST,
         {LOG_NO_SHA256.substr(14), "runtime refuzat: " + SHORT_RUNTIME_DIGEST}},
        {"FileVouchedForBySixteenDigits",
         Release::r1,
         [](Bucket& b) {
             b.serve(b.r2());
             ordered_json m = b.manifest();
             const std::string digest = m["files"]["helpers.py"];
             // Sixteen digits of the true digest still match the file, so a check by prefix alone
             // would accept it.
             m["files"]["helpers.py"] = digest.substr(0, 16);
             // The file map is signed again after the change, and the delivery below is collected
             // from the manifest after that. In the other order the delivery signature could cover
             // outdated values, and the row would fail on a signature instead of on the digest's
             // length.
             m["signature"] = b.sign(m["files"]);
             ordered_json delivery = ordered_json::object();
             // The keys come from the verifier's own list, so this signature covers the same
             // fields that the launcher checks.
             for (const char* key : update_verify::DELIVERY_SIGNED_KEYS) delivery[key] = m[key];
             m["delivery_signature"] = b.sign(delivery);
             b.put_manifest(m);
         },
         Release::r1,
         "launch:800",
         {"manifest semnat cu hash prea scurt pentru „helpers.py” pe talvero-user — update "
          "refuzat",
          "update refuzat: Fișierul „helpers.py” are în manifestul semnat un hash prea scurt sau "
          "nevalid (sunt necesare cel puțin 32 de cifre hexazecimale)."}},
        // Signing times in any form but one.
        {"SignedAtWithAFraction",
         Release::r1,
         [](Bucket& b) {
             // Half a second after R1_AT, yet as text it sorts before it, because '.' comes before
             // 'Z'. Comparing times as strings works only when they all have one form.
             b.serve(b.variant(Release::r2, "r2-t", {"--signed-at", "2026-10-01T08:00:00.5Z"}));
         },
         Release::r1,
         "launch:800",
         {LOG_META_BAD, LOG_BAD, REFUSED_BAD}},
        {"SignedAtWithAnOffset",
         Release::r1,
         [](Bucket& b) {
             // 08:30 at +01:00 is 07:30 UTC, earlier than R1_AT, although the text "08:30" sorts
             // after "08:00".
             b.serve(b.variant(Release::r2, "r2-t", {"--signed-at", "2026-10-01T08:30:00+01:00"}));
         },
         Release::r1,
         "launch:800",
         {LOG_META_BAD, LOG_BAD, REFUSED_BAD}},
        {"SignedAtWithoutLeadingZeros",
         Release::r1,
         [](Bucket& b) {
             // February lies before October, but as text "2026-2" sorts after "2026-1", so this
             // older time would pass for a newer one.
             b.serve(b.variant(Release::r2, "r2-t", {"--signed-at", "2026-2-10T08:00:00Z"}));
         },
         Release::r1,
         "launch:800",
         {LOG_META_BAD, LOG_BAD, REFUSED_BAD}},
        // Genuine channels, bound and as published before the binding.
        {"BoundChannelInstalls",
         Release::none,
         [](Bucket& b) { b.serve(b.r2()); },
         Release::r2,
         "launch:500",
         {},
         Release::r2,
         R2_AT},
        {"ChannelPublishedBeforeTheBindingInstalls",
         Release::none,
         [](Bucket& b) { b.serve(b.variant(Release::r2, "r2-old", {"--no-delivery-signature"})); },
         Release::r2,
         "launch:500",
         {},
         Release::r2,
         R2_AT,
         false},
        {"ChannelPublishedBeforeTheBindingUpdatesAnOldInstallation",
         Release::r1,
         [](Bucket& b) { b.serve(b.variant(Release::r2, "r2-old", {"--no-delivery-signature"})); },
         Release::r2,
         "launch:500",
         {},
         Release::r2,
         R2_AT,
         false,
         {},
         {},
         true},
        // The downgrade rule covers the runtime: a runtime-only release records its
        // signing time, so the release before it cannot bring its runtime back.
        {"OlderRuntimeOfTheSameApplicationReplayed",
         Release::r1,
         [](Bucket& b) { b.serve(b.r1()); },
         Release::r1,
         "launch:800",
         {std::string("RETROGRADARE refuzată pe talvero-user: livrarea propusă e semnată ") +
              R1_AT + ", cea instalată " + R2_AT,
          "update refuzat: Versiunea de pe server este mai veche decât cea instalată. Instalarea a "
          "fost oprită."},
         {},
         "",
         true,
         [](Bucket& b) {
             // The intermediate release keeps r1's application and brings r2's runtime, signed at
             // R2_AT. The plain r1 served afterwards has the same application files and differs in
             // the runtime and the time. The row therefore expects r1's application together with
             // r2's runtime, given by runtime_after.
             b.serve(b.variant(
                 Release::r1, "r1-new-runtime",
                 {"--runtime", b.runtime_src(Release::r2).string(), "--signed-at", R2_AT}));
         },
         Release::r2},
    };
    return table;
}

// A build that asks for bound deliveries only refuses an unbound one on a first
// installation too, where nothing installed could tell it apart from a channel
// published before delivery signatures; a bound one installs.
std::vector<Row> required_binding_rows() {
    // Used both as the dialog text and, after its prefix, as the last log line, so the two cannot
    // drift apart.
    const std::string refusal =
        "Versiunea de pe server nu are semnătura livrării. Instalarea a fost oprită.";
    std::vector<Row> out = {
        {"BindingRequiredOlderFilesUnderTheNewerIdentityStrippedOnAFirstInstall",
         Release::none,
         [](Bucket& b) {
             b.serve(b.variant(Release::r2, "r2-old", {"--no-delivery-signature"}));
             // Both publications lack the delivery signature, so r2's manifest with r1's file map
             // and matching signature has no broken signature in it. Only the demand for a bound
             // delivery stops it.
             const fs::path r1_old = b.variant(Release::r1, "r1-old", {"--no-delivery-signature"});
             ordered_json m = b.manifest();
             const ordered_json older = read_json(r1_old / "app_manifest.json");
             m["files"] = older["files"];
             m["signature"] = older["signature"];
             b.put_manifest(m);
             b.take(r1_old, "app");
         },
         Release::none,
         refusal,
         {"livrare fără semnătura livrării pe talvero-user — cerută de această versiune, update "
          "refuzat",
          "update refuzat: " + refusal}},
        {"BindingRequiredABoundChannelInstalls",
         Release::none,
         [](Bucket& b) { b.serve(b.r2()); },
         Release::r2,
         "launch:500",
         {},
         Release::r2,
         R2_AT},
    };
    // Set here for all rows, because require_bound is the last field and filling it by position
    // would mean writing out every default before it.
    for (Row& r : out) r.require_bound = true;
    return out;
}

// The run's log lines with the placeholders of the table filled in.
Lines filled(const Lines& lines, const std::map<std::string, std::string>& values) {
    Lines out;
    // Each line is taken by copy because the placeholders are replaced in place.
    for (std::string line : lines) {
        for (const auto& [key, value] : values) {
            // Searches again from the start after each replacement, so a placeholder may occur
            // several times in a line. The loop ends only if a value does not contain its own key,
            // which holds for versions and digests.
            for (std::size_t at; (at = line.find(key)) != std::string::npos;) {
                line.replace(at, key.size(), value);
            }
        }
        // A placeholder without a value stays in the line as written, so the comparison with the
        // real log fails visibly.
        out.push_back("bootstrapper: " + line);
    }
    return out;
}

// Each row goes through the same order: build settings, starting installation, optional genuine
// update, the recombined channel, then the run under test. The expectations do not stop at the
// first failure, so one failing row reports what started, what is installed, what is recorded and
// what was logged.
TEST_P(DeliveryAttackTest, EndsWithOnlyWhatOneSignedDeliveryVouchesFor) {
    const Row& row = GetParam();
    if (row.require_bound) {
        // A copy of the current deployment is changed in this one setting and put in place before
        // the first run, so all runs of the row behave as the same build.
        talvero::Deployment d = talvero::deployment();
        d.require_bound_delivery = true;
        talvero::set_deployment(d);
    }
    if (row.installed != Release::none) install(row.installed);
    if (row.installation_predates_binding) {
        // Turns the record into one that does not say bound while the files stay as installed. An
        // unbound release is then no step back and must be accepted.
        ordered_json record = read_json(layout_.version_file);
        record.erase("delivery_bound");
        put_file(layout_.version_file, to_launcher_json(record));
    }
    // Created after the starting installation and before anything is served; its constructor
    // publishes r1 and r2, which the expectations further down read again.
    Bucket bucket(*this);
    if (row.first) {
        row.first(bucket);
        // The genuine step must really install. Otherwise a later refusal would prove nothing
        // about the signing time it was meant to record.
        ASSERT_EQ(run()->ending(), Lines{"launch:500"});
    }
    row.serve(bucket);
    // Taken directly before the run under test, so lines written by the preparing runs are not
    // counted as its own.
    const Lines log_before = security_log(layout_);
    const bool had_record = fs::exists(layout_.version_file);
    const std::string record_before = had_record ? installed_text() : "";

    const auto w = run();

    // What started.
    if (row.ending.starts_with("launch:")) {
        // The whole list is compared, so a launch accompanied by an error dialog would fail too.
        EXPECT_EQ(w->ending(), Lines{row.ending});
    } else {
        // With nothing to start, the run shows the error and then falls back to "login", in this
        // order.
        EXPECT_EQ(w->ending(), (Lines{ERROR_PREFIX + row.ending, "login"}));
    }
    // What is installed: the application files and the runtime of exactly one release.
    if (row.installed_after == Release::none) {
        // A refused first installation must not leave even a single delivered file in either
        // folder.
        EXPECT_TRUE(tree(layout_.app_dir).empty());
        EXPECT_TRUE(tree(layout_.runtime_dir).empty());
    } else {
        EXPECT_EQ(tree(layout_.app_dir), tree(src(row.installed_after) / "app"));
        // The runtime normally belongs to the same release as the application; runtime_after
        // overrides that for the one row where they differ.
        EXPECT_EQ(tree(layout_.runtime_dir),
                  tree(src(row.runtime_after.value_or(row.installed_after)) / "runtime"));
    }
    // What is recorded.
    if (!row.recorded) {
        // Also covers the refused first installation, which must not create a record: a record
        // without files would describe something that is not installed.
        EXPECT_EQ(fs::exists(layout_.version_file), had_record);
        if (had_record) {
            EXPECT_EQ(installed_text(), record_before);
        }
    } else {
        // The text is compared, not the parsed values, so a changed layout or an additional field
        // counts as a difference.
        EXPECT_EQ(installed_text(),
                  recorded(*row.recorded, row.recorded_signed_at, row.recorded_bound));
    }
    // What was logged.
    const Lines log = security_log(layout_);
    // The log only grows, so the lines past the old length belong to this run: with 3 lines before
    // and 5 after, the last 2 are compared.
    const Lines written(log.begin() + static_cast<std::ptrdiff_t>(log_before.size()), log.end());
    std::map<std::string, std::string> values;
    for (const auto& [placeholder, variant, key] : {std::tuple{"{r1_rt}", "r1", "runtime_version"},
                                                    {"{r2_rt}", "r2", "runtime_version"},
                                                    {"{r1_sha}", "r1-same", "runtime_sha256"},
                                                    {"{r2_sha}", "r2-same", "runtime_sha256"}}) {
        const fs::path release = dir_ / "releases" / variant / STABLE;
        // The "-same" variants exist only in the row that publishes them. Elsewhere their
        // placeholders are skipped, because there is no manifest to read; r1 and r2 are present in
        // every row.
        if (fs::exists(release)) values[placeholder] = runtime_field(release, key);
    }
    // Compares number, order and text, so an extra line fails the row just as a missing one does.
    EXPECT_EQ(written, filled(row.log, values));
}

// Row names become part of the test names, so they must be unique within a suite and contain only
// characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Rows, DeliveryAttackTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });
// A separate instantiation of the same test body; its prefix keeps these tests apart from the rows
// above.
INSTANTIATE_TEST_SUITE_P(RequiredBinding, DeliveryAttackTest,
                         ::testing::ValuesIn(required_binding_rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace update_run_test
