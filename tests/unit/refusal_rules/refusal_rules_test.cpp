// The update's refusal rules as one table, the launcher's own offer among them: each
// row what was fetched and what is installed, the decision the rule must come to, and the
// security-log lines it must write, word for word.
#include "storage/refusal_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using talvero::storage::AppManifestResult;
using talvero::storage::Decision;
using talvero::storage::Outcome;
using talvero::storage::ReleaseOffer;
using talvero::storage::RuntimeManifestResult;
using update_verify::Check;
using update_verify::LauncherOffer;
namespace rules = talvero::storage;

// Channel names reach the rules as plain arguments and come back inside the log lines, so a row
// run on BETA shows that the line names the channel passed in, not a fixed one.
const std::string STABLE = "talvero-user";
const std::string BETA = "talvero-user-beta";
// 64 hexadecimal digits, a full SHA-256 in length. The first eight, 9f86d081, double as the
// runtime_version in the fixtures below, so a change here must be carried over to those literals
// and to the short-hash rows.
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The same length as DIGEST but different from the first digit on. It stands in for a runtime that
// is well formed and simply not the one the delivery was signed with.
const std::string OTHER_DIGEST = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
// Both times have the same UTC layout with fixed-width fields, so they sort the same way as text
// and as moments: 2026-03-01 comes before 2026-03-02 either way.
const std::string EARLIER = "2026-03-01T08:00:00Z";
const std::string LATER = "2026-03-02T07:00:00Z";

// What a row's rule gave: the decision and, for the runtime gate, what the runtime
// archive must match.
struct Given {
    Decision decision;
    // Filled by gate() alone. It stays empty for the other rules, and also when the gate refuses
    // or has no signed manifest to take a digest from.
    std::optional<std::string> expected_digest;
};

// One case of the table. It is an aggregate filled by position, so a new member belongs at the end
// with a default, or the existing rows shift or stop compiling.
struct Row {
    const char* what;
    // Held as a callable so that the rule runs inside the loop, under the row's trace, and not
    // while the table is being built.
    std::function<Given()> decide;
    bool refused;
    // Compared even when the rule accepts, so an accepting row also demands an empty reason. The
    // manifest_signatures rows expect it empty on refusal too, since that rule reports through its
    // log lines and the refused flag.
    std::string reason;
    // Compared as a whole list: count, order and text. A row with {} therefore demands silence,
    // and {META_ABSENT, DELIVERY_BAD} fails if the two lines are swapped.
    std::vector<std::string> log_lines;
    // The default lets a row leave it out, and leaving it out is still a check: the rule must then
    // give no digest.
    std::optional<std::string> expected_digest = std::nullopt;
};

// Adapter for the rules that return a bare Decision, so they fit the same table as the gate.
Given just(Decision d) {
    return {std::move(d), std::nullopt};
}
// Keeps both halves of the gate's answer. Passing g.decision through just() instead would drop the
// digest and leave it unchecked.
Given gate(rules::RuntimeGate g) {
    return {std::move(g.decision), std::move(g.expected)};
}

// Builds the version.json side of a comparison. A null argument leaves the member out altogether,
// and values may be of any JSON type: (nullptr, 7) gives {"runtime_version": 7}, which the gate's
// log line shows as app=/rt=7.
ordered_json channel_record(const ordered_json& app, const ordered_json& rt) {
    // Starts as an object so that two null arguments still give {} and not a JSON null.
    ordered_json r = ordered_json::object();
    if (!app.is_null()) r["app_version"] = app;
    if (!rt.is_null()) r["runtime_version"] = rt;
    return r;
}

// The signed runtime manifest as the rules receive it. No signature is checked here: the outcome
// is simply stated, and the rule under test has to act on it.
RuntimeManifestResult runtime_manifest(Outcome outcome, const std::string& sha = "",
                                       const std::string& rt = "", const std::string& app = "") {
    RuntimeManifestResult m;
    m.outcome = outcome;
    // Fields are set under "ok" alone, so a bad or missing manifest carries nothing a rule could
    // read by mistake and still pass its row.
    if (outcome == Outcome::ok) {
        m.fields = {{"runtime_sha256", sha}, {"runtime_version", rt}, {"app_version", app}};
    }
    return m;
}

// An application manifest as fetch_signed_manifest leaves it: under "ok" the signed
// map, the identity when signed_at is given, the bound delivery when given.
AppManifestResult app_manifest(Outcome outcome, const std::string& signed_at = "",
                               ordered_json files = {{"main_user.py", DIGEST}},
                               ordered_json delivery = ordered_json::object()) {
    AppManifestResult m;
    m.outcome = outcome;
    // Leaves the file map, identity and delivery at their defaults for bad and missing, even
    // though the parameters have default values of their own.
    if (outcome != Outcome::ok) return m;
    m.files = std::move(files);
    // Without a time the identity stays unset, which is how a row describes a manifest with no
    // version signature. The fixed app_version 2.0 matches bound_delivery and record_20.
    if (!signed_at.empty()) m.identity = {{"app_version", "2.0"}, {"signed_at", signed_at}};
    m.delivery = std::move(delivery);
    return m;
}

// A delivery that agrees in every compared value with record_20 and runtime_ok: version 2.0,
// runtime 9f86d081, digest DIGEST. A row then changes one side only, so its refusal has a single
// possible cause.
ordered_json bound_delivery(const std::string& channel, const std::string& signed_at = LATER) {
    return {{"app_version", "2.0"},
            {"channel", channel},
            {"files", {{"main_user.py", DIGEST}}},
            {"runtime_sha256", DIGEST},
            {"runtime_version", "9f86d081"},
            {"signed_at", signed_at}};
}

// States the verdict outright instead of deriving it from versions. The rows thus test what
// launcher_offer says for each verdict, not how a verdict is reached, and the version strings
// matter only for the texts.
update_verify::LauncherVerdict launcher_verdict(update_verify::LauncherOffer verdict,
                                                const std::string& offered) {
    update_verify::LauncherVerdict v;
    v.verdict = verdict;
    v.fields = {{"launcher_version", offered}};
    return v;
}

Given launcher_rules(update_verify::LauncherOffer verdict, const std::string& offered,
                     const std::string& hint) {
    return just(rules::launcher_offer(launcher_verdict(verdict, offered), STABLE, hint, "1.0.0.0",
                                      "Talvero.exe"));
}

// The record of what is installed now. It is at version 1.0 with the same runtime hash as the
// offered fixtures, so a row's outcome turns on the signing time and the bound flag.
ordered_json installed(const ordered_json& signed_at, bool bound = false) {
    ordered_json r = {{"app_version", "1.0"}, {"runtime_version", "9f86d081"}};
    // Any JSON value may be stored, not just text. The number 20260303 is compared as the text
    // "20260303": at the fifth character the offered "2026-..." has a hyphen, which sorts below
    // "0", so the offer counts as older and is refused.
    if (!signed_at.is_null()) r["signed_at"] = signed_at;
    // Left out when false, so an unbound installation is one without the member, not one that says
    // false.
    if (bound) r["delivery_bound"] = true;
    return r;
}

// The defaults describe the plain case: stable channel, no offer to compare with, bound deliveries
// not demanded. With a null offer a bound delivery is still held to its channel, but not to a
// channel record or runtime manifest.
Given app_rules(const AppManifestResult& m, const ordered_json& inst,
                const std::string& channel = STABLE, const ReleaseOffer* offer = nullptr,
                bool require_bound = false) {
    return just(rules::application_manifest(m, inst, channel, offer, require_bound));
}

// The next three are log lines of manifest_signatures. This one stands alone even when the
// delivery signature is bad as well, so a bad identity ends the reporting there.
const std::string META_BAD = "manifest cu semnătură de VERSIUNE invalidă — update refuzat";
// The one of the three that does not mean refusal. With a file list that holds it is a warning and
// the update goes on; with a bad file list the update is refused and this is still the only line.
const std::string META_ABSENT =
    "manifest fără semnătură de versiune (deploy vechi) — fără apărare la retrogradare";
const std::string DELIVERY_BAD = "manifest cu semnătură de LIVRARE invalidă — update refuzat";
// A reason shared by two rules: runtime_digest when a needed runtime has no digest, and
// application_manifest when the manifest is missing. The first also logs it behind "runtime
// refuzat: ", the second logs a line of its own.
const std::string MISSING = "Manifestul semnat lipsește de pe server.";
// The one reason for both kinds of mismatch with a bound delivery. The reason does not say whether
// version.json or the runtime manifest differed; the log line does.
const std::string NOT_THE_DELIVERY =
    "Versiunea de pe server nu se potrivește cu livrarea semnată (posibil downgrade). "
    "Instalarea a fost oprită.";
// Used for every digest runtime_digest turns down: 16, 31 and 65 digits, and 64 characters of
// which one is not hexadecimal. The rows at 32 and 64 digits are the accepted side of those
// limits.
const std::string DIGEST_SHORT =
    "Hash-ul semnat al runtime-ului este prea scurt sau nevalid (sunt necesare cel puțin 32 de "
    "cifre hexazecimale). Instalarea a fost oprită.";

// One test over the whole table. The fixtures are locals declared before it because many rows
// capture them by reference, and they must live until the loop has called the last row.
TEST(RefusalRules, EveryRuleItsDecisionAndItsLogLines) {
    // The channel record and runtime manifest a bound delivery is checked against.
    const ordered_json record_20 = channel_record("2.0", "9f86d081");
    // Agrees with record_20 in both versions, so the two together make the accepting case that the
    // mismatch rows depart from.
    const RuntimeManifestResult runtime_ok =
        runtime_manifest(Outcome::ok, DIGEST, "9f86d081", "2.0");
    // Differs from runtime_ok in the full digest alone and keeps the short hash 9f86d081. A rule
    // that compared only runtime_version would let it through.
    const RuntimeManifestResult runtime_other =
        runtime_manifest(Outcome::ok, OTHER_DIGEST, "9f86d081", "2.0");
    const RuntimeManifestResult runtime_missing = runtime_manifest(Outcome::missing);
    // Another app_version with the same runtime_version, so a refusal shows that the application's
    // version is compared in its own right.
    const ordered_json record_30 = channel_record("3.0", "9f86d081");
    // The accepting offer. Each of the three after it changes one half, the record or the runtime
    // manifest, and keeps the other.
    const ReleaseOffer offer_ok{record_20, runtime_ok};
    const ReleaseOffer offer_other_runtime{record_20, runtime_other};
    const ReleaseOffer offer_runtime_missing{record_20, runtime_missing};
    const ReleaseOffer offer_other_version{record_30, runtime_ok};
    // Named variables because listed_file takes the map's entry by address, with a null pointer
    // meaning that the map has no such name.
    const ordered_json signed_entry = DIGEST;
    const ordered_json empty_entry = "";
    const ordered_json number_entry = 5;

    // Lambdas with [&] use the fixtures above; those with [] need only the namespace-scope
    // constants and helpers.
    const std::vector<Row> rows = {
        // The application manifest's signatures, as the fetch meets them (refused:
        // the outcome "bad").
        {"all three signatures hold",
         [] { return just(rules::manifest_signatures(Check::ok, Check::ok, Check::ok)); },
         false,
         "",
         {}},
        {"no identity, file list holds: logged, goes on",
         [] { return just(rules::manifest_signatures(Check::ok, Check::absent, Check::absent)); },
         false,
         "",
         {META_ABSENT}},
        {"bad identity refuses a file list that holds",
         [] { return just(rules::manifest_signatures(Check::ok, Check::bad, Check::ok)); },
         true,
         "",
         {META_BAD}},
        {"bad identity is the one line, whatever the delivery",
         [] { return just(rules::manifest_signatures(Check::bad, Check::bad, Check::bad)); },
         true,
         "",
         {META_BAD}},
        {"no identity and a bad delivery: both lines",
         [] { return just(rules::manifest_signatures(Check::ok, Check::absent, Check::bad)); },
         true,
         "",
         {META_ABSENT, DELIVERY_BAD}},
        {"bad delivery refuses a file list that holds",
         [] { return just(rules::manifest_signatures(Check::ok, Check::ok, Check::bad)); },
         true,
         "",
         {DELIVERY_BAD}},
        {"bad file list with a verified identity: no line of its own",
         [] { return just(rules::manifest_signatures(Check::bad, Check::ok, Check::absent)); },
         true,
         "",
         {}},
        {"bad file list without an identity",
         [] { return just(rules::manifest_signatures(Check::bad, Check::absent, Check::absent)); },
         true,
         "",
         {META_ABSENT}},

        // The runtime gate: the signed runtime manifest against the channel record.
        {"gate: versions agree, full digest",
         [&] { return gate(rules::runtime_gate(record_20, runtime_ok, STABLE)); },
         false,
         "",
         {},
         DIGEST},
        {"gate: no signed sha256, held to the short hash and logged",
         [&] {
             // Not refused, but the archive is held to less: the expected digest is the signed
             // runtime_version, the eight digits 9f86d081, in place of the 64 of the row before.
             // The log line is the only trace of that.
             return gate(rules::runtime_gate(
                 record_20, runtime_manifest(Outcome::ok, "", "9f86d081", "2.0"), STABLE));
         },
         false,
         "",
         {"runtime_manifest semnat fără sha256 (deploy fără rebuild) — zip verificat doar cu "
          "hash-ul scurt"},
         "9f86d081"},
        {"gate: the record names another app_version",
         [&] { return gate(rules::runtime_gate(record_30, runtime_ok, STABLE)); },
         true,
         "Versiunea de pe server nu se potrivește cu manifestul semnat (posibil downgrade). "
         "Instalarea a fost oprită.",
         {"version.json NU bate cu runtime_manifest semnat — version.json: app=3.0/rt=9f86d081, "
          "semnat: app=2.0/rt=9f86d081 — update refuzat"}},
        {"gate: the record names another runtime_version",
         [&] {
             // Here the app_version agrees and the runtime_version alone differs, the mirror of
             // the row before. Together they show that either mismatch is enough.
             return gate(
                 rules::runtime_gate(channel_record("2.0", "abcdef12"), runtime_ok, STABLE));
         },
         true,
         "Versiunea de pe server nu se potrivește cu manifestul semnat (posibil downgrade). "
         "Instalarea a fost oprită.",
         {"version.json NU bate cu runtime_manifest semnat — version.json: app=2.0/rt=abcdef12, "
          "semnat: app=2.0/rt=9f86d081 — update refuzat"}},
        {"gate: a member the record lacks never equals the signed one",
         [&] { return gate(rules::runtime_gate(channel_record(nullptr, 7), runtime_ok, STABLE)); },
         true,
         "Versiunea de pe server nu se potrivește cu manifestul semnat (posibil downgrade). "
         "Instalarea a fost oprită.",
         {"version.json NU bate cu runtime_manifest semnat — version.json: app=/rt=7, semnat: "
          "app=2.0/rt=9f86d081 — update refuzat"}},
        {"gate: bad signature, named with the channel in use",
         [&] { return gate(rules::runtime_gate(record_20, runtime_manifest(Outcome::bad), BETA)); },
         true,
         "Semnătura manifestului de runtime este invalidă. Instalarea a fost oprită.",
         {"runtime_manifest cu semnătură INVALIDĂ pe talvero-user-beta — update refuzat"}},
        {"gate: missing goes on, with nothing to hold the archive to",
         [&] { return gate(rules::runtime_gate(record_20, runtime_missing, STABLE)); },
         false,
         "",
         {}},

        // The runtime step's digest, and the lines of refused steps.
        {"runtime not needed: no digest needed",
         [] { return just(rules::runtime_digest(false, std::nullopt)); },
         false,
         "",
         {}},
        {"runtime needed, manifest missing",
         [] { return just(rules::runtime_digest(true, std::nullopt)); },
         true,
         MISSING,
         {"runtime refuzat: " + MISSING}},
        {"runtime needed, the signed short hash (16 digits) cannot vouch",
         [] { return just(rules::runtime_digest(true, "9f86d081884c7d65")); },
         true,
         DIGEST_SHORT,
         {"runtime refuzat: " + DIGEST_SHORT}},
        {"runtime needed, 31 digits cannot vouch",
         [] { return just(rules::runtime_digest(true, DIGEST.substr(0, 31))); },
         true,
         DIGEST_SHORT,
         {"runtime refuzat: " + DIGEST_SHORT}},
        {"runtime needed, 32 digits vouch",
         [] { return just(rules::runtime_digest(true, DIGEST.substr(0, 32))); },
         false,
         "",
         {}},
        {"runtime needed, 64 digits in capitals vouch",
         [] {
             // The digits of DIGEST in upper case, so the check has to take A to F as well as a to
             // f.
             return just(rules::runtime_digest(
                 true, "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"));
         },
         false,
         "",
         {}},
        {"runtime needed, 65 digits vouch for nothing",
         [] { return just(rules::runtime_digest(true, DIGEST + "0")); },
         true,
         DIGEST_SHORT,
         {"runtime refuzat: " + DIGEST_SHORT}},
        {"runtime needed, not hexadecimal",
         [] { return just(rules::runtime_digest(true, "g" + DIGEST.substr(1))); },
         true,
         DIGEST_SHORT,
         {"runtime refuzat: " + DIGEST_SHORT}},
        {"runtime archive refused by its digest",
         [] {
             // The rule passes on a reason worked out elsewhere. It must come back unchanged,
             // shortened digests included, and be logged once behind "runtime refuzat: ".
             return just(rules::runtime_step_refusal(
                 "hash invalid pentru runtime.zip: așteptat 9f86d081884c7d65…, primit "
                 "60303ae22b998861…"));
         },
         true,
         "hash invalid pentru runtime.zip: așteptat 9f86d081884c7d65…, primit 60303ae22b998861…",
         {"runtime refuzat: hash invalid pentru runtime.zip: așteptat 9f86d081884c7d65…, primit "
          "60303ae22b998861…"}},
        {"application step refused",
         [] {
             // The same pass-through for the application step, told apart in the log by its prefix
             // "update refuzat: ".
             return just(rules::application_step_refusal(
                 "Semnătura manifestului de update este invalidă."));
         },
         true,
         "Semnătura manifestului de update este invalidă.",
         {"update refuzat: Semnătura manifestului de update este invalidă."}},

        // The downgrade rule, on the verified signing time against the installed one.
        {"offered later than installed",
         [] { return app_rules(app_manifest(Outcome::ok, LATER), installed(EARLIER)); },
         false,
         "",
         {}},
        {"offered in the same second as installed",
         [] { return app_rules(app_manifest(Outcome::ok, LATER), installed(LATER)); },
         false,
         "",
         {}},
        {"offered earlier than installed: a downgrade",
         [] { return app_rules(app_manifest(Outcome::ok, EARLIER), installed(LATER)); },
         true,
         "Versiunea de pe server este mai veche decât cea instalată. Instalarea a fost oprită.",
         {"RETROGRADARE refuzată pe talvero-user: livrarea propusă e semnată "
          "2026-03-01T08:00:00Z, cea instalată 2026-03-02T07:00:00Z"}},
        {"white space around the installed time: compared trimmed, logged as stored",
         [] {
             // Trimming decides this row. A space sorts below "2", so untrimmed text would make
             // the installed time the smaller one and 2026-03-01 would pass as newer. The log
             // keeps the stored form, hence the double space and the tab in the expected line.
             return app_rules(app_manifest(Outcome::ok, EARLIER), installed(" " + LATER + "\t"));
         },
         true,
         "Versiunea de pe server este mai veche decât cea instalată. Instalarea a fost oprită.",
         {"RETROGRADARE refuzată pe talvero-user: livrarea propusă e semnată "
          "2026-03-01T08:00:00Z, cea instalată  2026-03-02T07:00:00Z\t"}},
        {"no installed time: no comparison, never a block",
         [] { return app_rules(app_manifest(Outcome::ok, EARLIER), installed(nullptr)); },
         false,
         "",
         {}},
        {"installed time null counts as none",
         [] {
             // installed(nullptr) leaves signed_at out, so the null has to be set by hand to get a
             // member that is present and null. The result must match the row before, where it is
             // absent.
             ordered_json inst = installed(nullptr);
             inst["signed_at"] = nullptr;
             return app_rules(app_manifest(Outcome::ok, EARLIER), inst);
         },
         false,
         "",
         {}},
        {"an unparsable installed time is compared as text",
         [] { return app_rules(app_manifest(Outcome::ok, LATER), installed("nu e o dată")); },
         true,
         "Versiunea de pe server este mai veche decât cea instalată. Instalarea a fost oprită.",
         {"RETROGRADARE refuzată pe talvero-user: livrarea propusă e semnată "
          "2026-03-02T07:00:00Z, cea instalată nu e o dată"}},
        {"an installed time that is a number is compared in its JSON form",
         [] { return app_rules(app_manifest(Outcome::ok, LATER), installed(20260303)); },
         true,
         "Versiunea de pe server este mai veche decât cea instalată. Instalarea a fost oprită.",
         {"RETROGRADARE refuzată pe talvero-user: livrarea propusă e semnată "
          "2026-03-02T07:00:00Z, cea instalată 20260303"}},
        {"a bound delivery's time when there is no identity",
         [] {
             // The manifest has no identity, so the only signed time is the delivery's,
             // 2026-03-01. Were it not used, the offer would count as having no signed time and be
             // refused with a different text.
             return app_rules(app_manifest(Outcome::ok, "", {{"main_user.py", DIGEST}},
                                           bound_delivery(STABLE, EARLIER)),
                              installed(LATER, true));
         },
         true,
         "Versiunea de pe server este mai veche decât cea instalată. Instalarea a fost oprită.",
         {"RETROGRADARE refuzată pe talvero-user: livrarea propusă e semnată "
          "2026-03-01T08:00:00Z, cea instalată 2026-03-02T07:00:00Z"}},

        // A manifest without what the installed delivery had.
        {"no signed time while one is installed",
         [] { return app_rules(app_manifest(Outcome::ok), installed(LATER)); },
         true,
         "Versiunea de pe server nu are semnătură de versiune, deși cea instalată are "
         "(posibil downgrade). Instalarea a fost oprită.",
         {"RETROGRADARE posibilă refuzată pe talvero-user: livrarea propusă nu are semnătură de "
          "versiune, cea instalată e semnată 2026-03-02T07:00:00Z"}},
        {"no signed time, installed one only white space",
         [] { return app_rules(app_manifest(Outcome::ok), installed(" \t")); },
         false,
         "",
         {}},
        {"unbound while a bound delivery is installed",
         [] { return app_rules(app_manifest(Outcome::ok, LATER), installed(EARLIER, true)); },
         true,
         "Versiunea de pe server nu are semnătura livrării, deși cea instalată o are "
         "(posibil downgrade). Instalarea a fost oprită.",
         {"RETROGRADARE posibilă refuzată pe talvero-user: livrarea propusă nu are semnătura "
          "livrării, cea instalată o are"}},
        {"unbound where the build asks for bound deliveries",
         [] {
             // The installed delivery is unbound too, so the rule of the row before does not apply
             // and the last argument alone causes the refusal. The null offer is spelled out only
             // to reach it.
             return app_rules(app_manifest(Outcome::ok, LATER), installed(EARLIER), BETA, nullptr,
                              true);
         },
         true,
         "Versiunea de pe server nu are semnătura livrării. Instalarea a fost oprită.",
         {"livrare fără semnătura livrării pe talvero-user-beta — cerută de această versiune, "
          "update refuzat"}},

        // Bad and missing application manifests.
        {"bad manifest, whatever is installed",
         [] { return app_rules(app_manifest(Outcome::bad), installed(LATER, true)); },
         true,
         "Semnătura manifestului de update este invalidă.",
         {"manifest cu semnătură INVALIDĂ pe talvero-user — update refuzat"}},
        {"missing manifest, also where bound deliveries are asked for",
         [] {
             // A missing manifest is unbound as well, yet the reason is MISSING: the outcome is
             // judged before the demand for a bound delivery.
             return app_rules(app_manifest(Outcome::missing), installed(nullptr), BETA, nullptr,
                              true);
         },
         true,
         MISSING,
         {"manifest semnat LIPSĂ pe talvero-user-beta — update refuzat"}},
        {"missing manifest on a first installation",
         [] { return app_rules(app_manifest(Outcome::missing), ordered_json::object()); },
         true,
         MISSING,
         {"manifest semnat LIPSĂ pe talvero-user — update refuzat"}},

        // A bound delivery against the channel and the rest of the offer.
        {"bound delivery of this channel and this offer",
         [&] {
             // The control for the offer rows below: channel, versions and runtime digest all
             // agree, and the installed delivery is bound too, so nothing is left to refuse.
             return app_rules(app_manifest(Outcome::ok, LATER, {{"main_user.py", DIGEST}},
                                           bound_delivery(STABLE)),
                              installed(EARLIER, true), STABLE, &offer_ok);
         },
         false,
         "",
         {}},
        {"bound delivery without an offer: the channel alone",
         [] {
             // The installed delivery is unbound here, which shows that moving from unbound to
             // bound is accepted. The rule on binding works in one direction.
             return app_rules(app_manifest(Outcome::ok, LATER, {{"main_user.py", DIGEST}},
                                           bound_delivery(STABLE)),
                              installed(EARLIER));
         },
         false,
         "",
         {}},
        {"bound delivery signed for another channel, its name escaped",
         [] {
             return app_rules(app_manifest(Outcome::ok, LATER, {{"main_user.py", DIGEST}},
                                           bound_delivery("talvero-user-beta\x1b[2J")),
                              installed(EARLIER));
         },
         true,
         "Livrarea de pe server este semnată pentru alt canal. Instalarea a fost oprită.",
         {"livrare semnată pentru talvero-user-beta\\u001b[2J servită pe talvero-user — update "
          "refuzat"}},
        {"bound delivery of other versions than the channel record's",
         [&] {
             // The manifest is correctly signed for this channel and newer than the installed one;
             // only the record's 3.0 against the signed 2.0 refuses it.
             return app_rules(app_manifest(Outcome::ok, LATER, {{"main_user.py", DIGEST}},
                                           bound_delivery(STABLE)),
                              installed(EARLIER), STABLE, &offer_other_version);
         },
         true,
         NOT_THE_DELIVERY,
         {"version.json NU bate cu livrarea semnată — version.json: app=3.0/rt=9f86d081, semnat: "
          "app=2.0/rt=9f86d081 — update refuzat"}},
        {"bound delivery of another runtime than the signed runtime manifest's",
         [&] {
             // The channel record agrees here, and so does the short hash: both sides log
             // rt=9f86d081. The full digests alone differ, which is why the line prints them in
             // full.
             return app_rules(app_manifest(Outcome::ok, LATER, {{"main_user.py", DIGEST}},
                                           bound_delivery(STABLE)),
                              installed(EARLIER), STABLE, &offer_other_runtime);
         },
         true,
         NOT_THE_DELIVERY,
         {"runtime_manifest NU bate cu livrarea semnată — runtime_manifest: rt=9f86d081/sha256=" +
          OTHER_DIGEST + ", semnat: rt=9f86d081/sha256=" + DIGEST + " — update refuzat"}},
        {"bound delivery, runtime manifest missing: the runtime is not compared",
         [&] {
             // As at the gate, a missing runtime manifest is not a refusal by itself. It becomes
             // one in runtime_digest, and there only if the runtime is needed.
             return app_rules(app_manifest(Outcome::ok, LATER, {{"main_user.py", DIGEST}},
                                           bound_delivery(STABLE)),
                              installed(EARLIER), STABLE, &offer_runtime_missing);
         },
         false,
         "",
         {}},

        // The signed digests, before anything is fetched.
        {"a signed digest too short to vouch",
         [] {
             // Eight digits against the required 32. One such entry refuses the whole manifest,
             // although main_user.py has a full digest, and the reason names the file at fault.
             return app_rules(app_manifest(Outcome::ok, LATER,
                                           {{"main_user.py", DIGEST}, {"a/b.png", "9f86d081"}}),
                              installed(EARLIER));
         },
         true,
         "Fișierul „a/b.png” are în manifestul semnat un hash prea scurt sau nevalid (sunt "
         "necesare cel puțin 32 de cifre hexazecimale).",
         {"manifest semnat cu hash prea scurt pentru „a/b.png” pe talvero-user — update refuzat"}},
        {"an empty signed digest is the listed file's to refuse",
         [] {
             // The counterpart of the row before: this entry does not condemn the manifest as a
             // whole. The listed_file rows show where it is refused, for that one file and as not
             // signed.
             return app_rules(
                 app_manifest(Outcome::ok, LATER, {{"main_user.py", DIGEST}, {"a/b.png", ""}}),
                 installed(EARLIER));
         },
         false,
         "",
         {}},

        // A listed file against the signed map (the update run writes its line).
        {"listed file signed and placeable",
         [&] { return just(rules::listed_file("a/b.png", &signed_entry, true)); },
         false,
         "",
         {}},
        {"listed file the map does not name",
         [] { return just(rules::listed_file("a/b.png", nullptr, true)); },
         true,
         "Fișierul „a/b.png” nu apare în manifestul semnat.",
         {}},
        {"listed file with an empty entry",
         [&] { return just(rules::listed_file("a/b.png", &empty_entry, true)); },
         true,
         "Fișierul „a/b.png” nu apare în manifestul semnat.",
         {}},
        {"listed file whose entry is not text",
         [&] { return just(rules::listed_file("a/b.png", &number_entry, true)); },
         true,
         "Fișierul „a/b.png” nu apare în manifestul semnat.",
         {}},
        {"listed file whose name leaves APP_DIR",
         [&] { return just(rules::listed_file("../x.py", &signed_entry, false)); },
         true,
         "Fișierul „../x.py” are o cale nepermisă.",
         {}},
        {"unsigned is said before the path",
         [] { return just(rules::listed_file("../x.py", nullptr, false)); },
         true,
         "Fișierul „../x.py” nu apare în manifestul semnat.",
         {}},
        {"a control character in a listed name is shown escaped",
         [] { return just(rules::listed_file(std::string("a\nb\x7f.py"), nullptr, true)); },
         true,
         "Fișierul „a\\u000ab\\u007f.py” nu apare în manifestul semnat.",
         {}},

        // The launcher's own offer: refused, the running launcher stays (reason: what
        // launcher.log says).
        {"launcher offer taken",
         [] { return launcher_rules(LauncherOffer::take, "1.0.0.1", "1.0.0.1"); },
         false,
         "",
         {}},
        {"launcher manifest that does not verify",
         [] { return launcher_rules(LauncherOffer::bad_signature, "", "1.0.0.1"); },
         true,
         "the launcher manifest does not verify",
         {"launcher_manifest cu semnătură INVALIDĂ pe talvero-user — actualizarea launcher-ului "
          "refuzată"}},
        {"launcher version other than version.json's hint",
         [] { return launcher_rules(LauncherOffer::hint_differs, "1.0.0.1", "1.0.0.2"); },
         true,
         "the signed version 1.0.0.1 is not version.json's 1.0.0.2",
         {"launcher_manifest NU bate cu version.json — version.json: launcher=1.0.0.2, semnat: "
          "launcher=1.0.0.1 — actualizarea launcher-ului refuzată"}},
        {"launcher version not above the running one",
         [] { return launcher_rules(LauncherOffer::not_newer, "0.9.9", "0.9.9"); },
         true,
         "the signed version 0.9.9 is not above the running 1.0.0.0",
         {"RETROGRADARE de launcher refuzată pe talvero-user: versiunea semnată 0.9.9, cea care "
          "rulează 1.0.0.0"}},
        {"launcher offer without a full digest for this system's program",
         [] { return launcher_rules(LauncherOffer::no_digest, "1.0.0.1", "1.0.0.1"); },
         true,
         "no full SHA-256 for Talvero.exe",
         {"launcher_manifest fără sha256 complet pentru Talvero.exe pe talvero-user — "
          "actualizarea launcher-ului refuzată"}},
        {"launcher manifest missing",
         [] { return just(rules::launcher_manifest_missing(BETA)); },
         true,
         "no launcher manifest",
         {"launcher_manifest semnat LIPSĂ pe talvero-user-beta — actualizarea launcher-ului "
          "refuzată"}},
        {"offered launcher refused while fetched and checked",
         [] {
             // The launcher's version of the two step refusals above: the reason returns unchanged
             // and is logged behind "launcher refuzat: ".
             return just(rules::launcher_refusal(
                 "Fișierul semnat „Talvero.exe” nu este un program pentru acest sistem."));
         },
         true,
         "Fișierul semnat „Talvero.exe” nu este un program pentru acest sistem.",
         {"launcher refuzat: Fișierul semnat „Talvero.exe” nu este un program pentru acest "
          "sistem."}},
    };

    for (const Row& row : rows) {
        // All rows share the checks below, so without the trace a failure would not say which row
        // it belongs to.
        SCOPED_TRACE(row.what);
        // The rule runs once per row, and all four checks look at that same answer.
        const Given given = row.decide();
        // EXPECT rather than ASSERT throughout: a failing row reports everything that is wrong
        // with it, and the rows after it still run.
        EXPECT_EQ(given.decision.refused, row.refused);
        EXPECT_EQ(given.decision.reason, row.reason);
        EXPECT_EQ(given.decision.log_lines, row.log_lines);
        // Two empty optionals are equal, while an empty one never equals a digest. A gate that
        // refused and still handed out a digest would therefore fail here.
        EXPECT_EQ(given.expected_digest, row.expected_digest);
    }
}

}  // namespace
