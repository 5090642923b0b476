// The update's refusal rules in one place: each takes what was fetched and what is
// installed and decides, without touching anything, whether the update goes on or
// is refused, with the refusal's message and the security-log lines the decision
// writes. The callers write the lines (_sec_log) and raise the refusal
// (UpdateRejected) or turn it into an outcome.
#pragma once

#include "storage/manifests.h"
#include "update_verify/update_verify.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::storage {

// The installed record's member, written by the launcher alone (never taken from a
// channel record), that is true once the installed delivery was bound.
inline constexpr const char* DELIVERY_BOUND = "delivery_bound";

struct Decision {
    bool refused = false;
    // What the refusal says: the message (Romanian) of the UpdateRejected the update
    // raises, as the error dialog and the security log show it; for the launcher's own
    // offer, which raises nothing, what launcher.log says after "launcher update
    // refused: ". Empty when accepted, and for a manifest whose refusal is its outcome
    // "bad" (manifest_signatures).
    std::string reason;
    // The security-log messages (each after LOG_PREFIX), in the order written.
    std::vector<std::string> log_lines;

    static Decision accept(std::vector<std::string> lines = {});
    static Decision refuse(std::string reason, std::vector<std::string> lines = {});
};

// The application manifest's three signature checks as fetch_signed_manifest meets
// them: a bad delivery identity refuses at once; a missing one is logged and the file
// list decides; a bad whole-delivery signature refuses whatever the file list gave;
// then the file list. Refused means the outcome "bad".
Decision manifest_signatures(update_verify::Check files, update_verify::Check identity,
                             update_verify::Check delivery);

// The signed runtime gate of every run with a channel record. Under "ok" the channel
// record's runtime_version and app_version must equal the signed ones; the runtime
// archive is then held to the signed runtime_sha256, or to runtime_version when that
// is empty (and logged). "bad" refuses; "missing" goes on with nothing to hold the
// archive to (the runtime step refuses, runtime_digest).
struct RuntimeGate {
    Decision decision;
    std::optional<std::string> expected;  // what the runtime archive must match
};
RuntimeGate runtime_gate(const nlohmann::ordered_json& channel_record,
                         const RuntimeManifestResult& runtime, std::string_view channel_prefix);

// A runtime to be installed needs a signed digest that can vouch for it
// (update_verify::is_vouching_digest); a runtime that is not needed needs none.
Decision runtime_digest(bool need_runtime, const std::optional<std::string>& expected);

// A refusal met in the runtime step, or in the application's (the application
// manifest's rules included): the line the update run writes for it.
Decision runtime_step_refusal(std::string_view reason);
Decision application_step_refusal(std::string_view reason);

// What an update run was offered beside the application manifest; a bound delivery
// must agree with all of it.
struct ReleaseOffer {
    const nlohmann::ordered_json& channel_record;
    const RuntimeManifestResult& runtime;
};

// The signing time a checked manifest vouches for: its delivery identity's, else its
// bound delivery's, else "".
std::string verified_signing_time(const AppManifestResult& manifest);

// The rules of a fetched application manifest against the installed record, in this
// order: a verified signing time older than the installed one (the downgrade rule,
// update_verify::este_retrogradare); no verified time while one is installed; an
// unbound delivery where a bound one is installed, or where require_bound (the
// build's require_bound_delivery); a bad or missing manifest; a bound delivery signed
// for another channel than channel_prefix, or (with an offer) for other versions than
// the channel record's or another runtime than the signed runtime manifest's (when
// that one is ok); a signed digest that cannot vouch. At most one line, and only
// with a refusal.
Decision application_manifest(const AppManifestResult& manifest,
                              const nlohmann::ordered_json& installed,
                              std::string_view channel_prefix, const ReleaseOffer* offer,
                              bool require_bound);

// A listed file against the signed map: `entry` is its value there (nullptr when it
// has none); `placeable` whether its name stays inside APP_DIR. A file without a
// non-empty text entry is refused first, then one that cannot be placed. No line:
// the update run logs the refusal (application_step_refusal).
Decision listed_file(std::string_view rel, const nlohmann::ordered_json* entry, bool placeable);

// The launcher's own offer (update_verify::judge_launcher_offer's verdict, with
// version.json's launcher_version as `hint`, the running version and this system's
// release name): every verdict but take refuses, the running launcher staying.
Decision launcher_offer(const update_verify::LauncherVerdict& verdict,
                        std::string_view channel_prefix, std::string_view hint,
                        std::string_view running_version, std::string_view release_name);
// No launcher manifest while version.json offers a launcher release.
Decision launcher_manifest_missing(std::string_view channel_prefix);
// A refusal met while the offered launcher was fetched and checked.
Decision launcher_refusal(std::string_view reason);

// A name from outside as messages show it: the C0 controls (a NUL among them) and
// DEL written as the logs write them, \u00XX, so that a message and a log line stay
// one readable line. The bytes of a name's other characters stay as they came.
std::string shown_name(std::string_view name);

}  // namespace talvero::storage
