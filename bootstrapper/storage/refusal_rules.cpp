/*
 * Judges manifests that are already fetched and verified against the channel record, the installed
 * record and one another. Each verdict is a Decision that holds whether the step is refused, the
 * reason and the lines to log; writing those lines and stopping are left to the caller, as
 * fetch_signed_manifest does with manifest_signatures. The outcome settled there is what
 * application_manifest later weighs against the installed record. For the runtime, runtime_gate
 * gives the expected digest beside its decision, in the form runtime_digest takes. The launcher
 * functions turn a verdict reached elsewhere into the same shape.
 */
#include "storage/refusal_rules.h"

#include "common/json_form.h"
#include "common/texts_ro.h"
#include "common/unicode_text.h"
#include "log_text/log_text.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace talvero::storage {

namespace {

using nlohmann::ordered_json;
using update_verify::Check;

// A record's member against a signed one (always text): a member either lacks never
// equals the other.
bool matches_signed(const ordered_json& record, const ordered_json& signed_fields,
                    const char* key) {
    // JSON values are compared with their type, so a number 2 in the record does not match the
    // signed text "2". contains must come before at, which throws on an absent key.
    return record.is_object() && record.contains(key) && signed_fields.contains(key) &&
           record.at(key) == signed_fields.at(key);
}

// A record member for a delivery line: member_text as shown_name shows it.
std::string shown_member(const ordered_json& record, const char* key) {
    return shown_name(member_text(record, key));
}

// The installed record's signed_at as text; a hand-edited value that is not text is
// compared in its JSON form, a null or an absent one as "".
std::string installed_signed_at(const ordered_json& rec) {
    // Whatever non-blank text comes out counts in application_manifest as an installed signing
    // time: a hand-edited number 5 gives "5", and a manifest without a time is then refused.
    if (!rec.is_object()) return {};
    const auto it = rec.find("signed_at");
    if (it == rec.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Only a JSON true counts; the text "true", the number 1 or a record without the member reads as
// not bound. is_boolean has to come first because get<bool> throws on other types.
bool installed_was_bound(const ordered_json& rec) {
    if (!rec.is_object()) return false;
    const auto it = rec.find(DELIVERY_BOUND);
    return it != rec.end() && it->is_boolean() && it->get<bool>();
}

// A bound delivery is one release for one channel: the channel in use, the channel
// record's versions and the signed runtime manifest must all be its own.
Decision binding(const ordered_json& delivery, const std::string& channel,
                 const ReleaseOffer* offer) {
    // The raw text is compared and only the log line gets the escaped form, so escaping cannot
    // make two different channels equal.
    const std::string signed_channel = text_member(delivery, "channel");
    if (signed_channel != channel) {
        return Decision::refuse(texts::ERR_OTHER_CHANNEL,
                                {texts::log_other_channel(shown_name(signed_channel), channel)});
    }
    // Without an offer there is nothing to compare versions with, so the channel alone decides.
    if (offer == nullptr) return Decision::accept();
    const ordered_json& record = offer->channel_record;
    // Both versions must match: a record with application 1.4 and runtime 2.0 is refused against a
    // delivery of 1.4 and 2.1, although the application agrees.
    if (!matches_signed(record, delivery, "app_version") ||
        !matches_signed(record, delivery, "runtime_version")) {
        return Decision::refuse(
            texts::ERR_NOT_THE_DELIVERY,
            {texts::log_version_not_delivery(
                shown_member(record, "app_version"), shown_member(record, "runtime_version"),
                shown_member(delivery, "app_version"), shown_member(delivery, "runtime_version"))});
    }
    const ordered_json& runtime = offer->runtime.fields;
    // The fields are filled only when the outcome is ok. A bad or missing runtime manifest is
    // passed over here, as runtime_gate decides on those.
    if (offer->runtime.outcome == Outcome::ok &&
        (!matches_signed(runtime, delivery, "runtime_version") ||
         !matches_signed(runtime, delivery, "runtime_sha256"))) {
        return Decision::refuse(
            texts::ERR_NOT_THE_DELIVERY,
            {texts::log_runtime_not_delivery(shown_member(runtime, "runtime_version"),
                                             shown_member(runtime, "runtime_sha256"),
                                             shown_member(delivery, "runtime_version"),
                                             shown_member(delivery, "runtime_sha256"))});
    }
    return Decision::accept();
}

}  // namespace

// An accepted decision may still carry lines to log, such as the note that a signature is absent.
Decision Decision::accept(std::vector<std::string> lines) {
    return Decision{false, {}, std::move(lines)};
}

// The reason may be empty, as in manifest_signatures, so callers must test refused and not the
// reason's text.
Decision Decision::refuse(std::string reason, std::vector<std::string> lines) {
    return Decision{true, std::move(reason), std::move(lines)};
}

Decision manifest_signatures(Check files, Check identity, Check delivery) {
    // Judged first because fetch_signed_manifest skips the delivery check after a bad identity and
    // passes absent for it, which then says nothing about the delivery.
    if (identity == Check::bad) return Decision::refuse({}, {texts::LOG_META_BAD});
    std::vector<std::string> lines;
    // An absent identity is noted, not refused; the line travels with whichever verdict follows.
    if (identity == Check::absent) lines.emplace_back(texts::LOG_META_ABSENT);
    // A delivery_signature that is present must hold, whatever the others gave: a
    // stripped one is application_manifest's to judge against the installed record.
    if (delivery == Check::bad) {
        lines.emplace_back(texts::LOG_DELIVERY_BAD);
        return Decision::refuse({}, std::move(lines));
    }
    // Unlike the other two signatures, the one over the files may not be absent. No line is added
    // for it here; application_manifest logs the bad outcome that results.
    if (files != Check::ok) return Decision::refuse({}, std::move(lines));
    return Decision::accept(std::move(lines));
}

RuntimeGate runtime_gate(const ordered_json& channel_record, const RuntimeManifestResult& runtime,
                         std::string_view channel_prefix) {
    if (runtime.outcome == Outcome::bad) {
        return {Decision::refuse(texts::ERR_RUNTIME_SIGNATURE,
                                 {texts::log_runtime_signature_bad(std::string(channel_prefix))}),
                std::nullopt};
    }
    // "missing": an application-only update goes on; the runtime step refuses.
    if (runtime.outcome != Outcome::ok) return {Decision::accept(), std::nullopt};

    const ordered_json& fields = runtime.fields;
    // The signed runtime manifest must belong to the release the channel record names, for both
    // versions, or a runtime from another release could be paired with this application.
    if (!matches_signed(channel_record, fields, "runtime_version") ||
        !matches_signed(channel_record, fields, "app_version")) {
        return {Decision::refuse(
                    texts::ERR_VERSION_MISMATCH,
                    {texts::log_version_not_runtime(member_text(channel_record, "app_version"),
                                                    member_text(channel_record, "runtime_version"),
                                                    member_text(fields, "app_version"),
                                                    member_text(fields, "runtime_version"))}),
                std::nullopt};
    }
    const std::string sha = text_member(fields, "runtime_sha256");
    // Without a digest the runtime version is handed on in its place, with a log line. The gate
    // accepts it, but runtime_digest still puts that text through is_vouching_digest before the
    // runtime step may go on.
    if (!sha.empty()) return {Decision::accept(), sha};
    return {Decision::accept({texts::LOG_NO_SHA256}), text_member(fields, "runtime_version")};
}

Decision runtime_digest(bool need_runtime, const std::optional<std::string>& expected) {
    // Tested before expected is looked at, so a missing runtime manifest does not hold up an
    // update that leaves the runtime alone.
    if (!need_runtime) return Decision::accept();
    // runtime_gate accepts a missing manifest with nullopt, and this is where that becomes a
    // refusal once the runtime is needed.
    if (!expected) return runtime_step_refusal(texts::ERR_MANIFEST_MISSING);
    if (!update_verify::is_vouching_digest(*expected)) {
        return runtime_step_refusal(texts::ERR_RUNTIME_DIGEST_SHORT);
    }
    return Decision::accept();
}

Decision runtime_step_refusal(std::string_view reason) {
    return Decision::refuse(std::string(reason), {texts::log_runtime_refused(std::string(reason))});
}

Decision application_step_refusal(std::string_view reason) {
    return Decision::refuse(std::string(reason), {texts::log_update_refused(std::string(reason))});
}

std::string verified_signing_time(const AppManifestResult& manifest) {
    if (manifest.outcome != Outcome::ok) return {};
    // The identity's time comes first. The delivery's is used only when the identity is empty, not
    // when the identity merely lacks signed_at.
    if (!manifest.identity.empty()) return text_member(manifest.identity, "signed_at");
    return text_member(manifest.delivery, "signed_at");
}

Decision application_manifest(const AppManifestResult& manifest, const ordered_json& installed,
                              std::string_view channel_prefix, const ReleaseOffer* offer,
                              bool require_bound) {
    const std::string channel(channel_prefix);
    const std::string installed_at = installed_signed_at(installed);

    // Empty for a missing or bad manifest. Such a manifest passes the age and binding checks,
    // which need a time or an ok outcome, and is refused by the outcome checks further down.
    const std::string offered_at = verified_signing_time(manifest);
    if (!offered_at.empty() && update_verify::este_retrogradare(offered_at, installed_at)) {
        return Decision::refuse(texts::ERR_OLDER_THAN_INSTALLED,
                                {texts::log_downgrade(channel, offered_at, installed_at)});
    }
    // Once a signed delivery time is installed, a manifest that carries none could be
    // an older delivery with its meta_signature stripped: it cannot prove otherwise.
    if (offered_at.empty() && manifest.outcome == Outcome::ok && !trimmed(installed_at).empty()) {
        return Decision::refuse(texts::ERR_NO_VERSION_SIGNATURE,
                                {texts::log_unsigned_after_signed(channel, installed_at)});
    }
    // Likewise once a bound delivery is installed, or always where the build asks for
    // bound deliveries: an unbound one could be parts of several releases with
    // delivery_signature stripped.
    if (manifest.outcome == Outcome::ok && !manifest.bound()) {
        // Asked before require_bound so that, when both apply, the reason given is the step back
        // from a bound delivery.
        if (installed_was_bound(installed)) {
            return Decision::refuse(texts::ERR_UNBOUND_AFTER_BOUND,
                                    {texts::log_unbound_after_bound(channel)});
        }
        if (require_bound) {
            return Decision::refuse(texts::ERR_UNBOUND, {texts::log_unbound(channel)});
        }
    }
    if (manifest.outcome == Outcome::bad) {
        return Decision::refuse(texts::ERR_MANIFEST_SIGNATURE, {texts::log_manifest_bad(channel)});
    }
    if (manifest.outcome != Outcome::ok) {
        return Decision::refuse(texts::ERR_MANIFEST_MISSING,
                                {texts::log_manifest_missing(channel)});
    }
    if (manifest.bound()) {
        Decision bound = binding(manifest.delivery, channel, offer);
        // Only a refusal returns here; a bound delivery that fits must still pass the digest check
        // below.
        if (bound.refused) return bound;
    }
    // Before anything is fetched: no signed file may come with a digest that any of
    // many files could match. An empty entry is a file the map does not sign
    // (listed_file).
    for (const auto& entry : manifest.files.items()) {
        const ordered_json& digest = entry.value();
        // get_ref throws on a value that is not text, so is_string guards it. Entries of another
        // type pass here and are refused by listed_file when their file is asked for.
        if (digest.is_string() && !digest.get_ref<const std::string&>().empty() &&
            !update_verify::is_vouching_digest(digest.get_ref<const std::string&>())) {
            const std::string name = shown_name(entry.key());
            return Decision::refuse(texts::err_file_digest_short(name),
                                    {texts::log_digest_short(name, channel)});
        }
    }
    return Decision::accept();
}

Decision listed_file(std::string_view rel, const ordered_json* entry, bool placeable) {
    // A null entry stands for a file the signed map does not list. This test precedes the path
    // test, so a file failing both is reported as unsigned.
    if (entry == nullptr || !entry->is_string() || entry->get_ref<const std::string&>().empty()) {
        return Decision::refuse(texts::err_file_unsigned(shown_name(rel)));
    }
    if (!placeable) return Decision::refuse(texts::err_file_path(shown_name(rel)));
    return Decision::accept();
}

Decision launcher_offer(const update_verify::LauncherVerdict& verdict,
                        std::string_view channel_prefix, std::string_view hint,
                        std::string_view running_version, std::string_view release_name) {
    using update_verify::LauncherOffer;
    const std::string channel(channel_prefix);
    const std::string offered = text_member(verdict.fields, "launcher_version");
    const std::string hinted(hint);
    const std::string running(running_version);
    const std::string release(release_name);
    // The verdict is already reached; the cases only word it. With 1.9.0 offered to a running
    // 2.0.0, not_newer reads "the signed version 1.9.0 is not above the running 2.0.0".
    switch (verdict.verdict) {
        case LauncherOffer::take:
            return Decision::accept();
        case LauncherOffer::bad_signature:
            return Decision::refuse("the launcher manifest does not verify",
                                    {texts::log_launcher_manifest_bad(channel)});
        case LauncherOffer::hint_differs:
            return Decision::refuse(
                "the signed version " + offered + " is not version.json's " + hinted,
                {texts::log_launcher_not_hint(hinted, offered)});
        case LauncherOffer::not_newer:
            return Decision::refuse(
                "the signed version " + offered + " is not above the running " + running,
                {texts::log_launcher_downgrade(channel, offered, running)});
        case LauncherOffer::no_digest:
            return Decision::refuse("no full SHA-256 for " + release,
                                    {texts::log_launcher_no_digest(release, channel)});
    }
    // A verdict outside the cases above is refused like a bad signature, so a value added to the
    // enum later is not accepted by default.
    return Decision::refuse("the launcher manifest does not verify",
                            {texts::log_launcher_manifest_bad(channel)});
}

Decision launcher_manifest_missing(std::string_view channel_prefix) {
    return Decision::refuse("no launcher manifest",
                            {texts::log_launcher_manifest_missing(std::string(channel_prefix))});
}

Decision launcher_refusal(std::string_view reason) {
    return Decision::refuse(std::string(reason),
                            {texts::log_launcher_refused(std::string(reason))});
}

std::string shown_name(std::string_view name) {
    std::string out;
    for (const char c : name) {
        // Where char is signed, the bytes of UTF-8 letters are negative and would fall below 0x20;
        // the cast keeps them at 0x80 or above, so "ș" passes unchanged. A line feed (0x0A) is
        // escaped and cannot break a log entry in two.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            log_text::append_u_escape(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace talvero::storage
