// The update's Romanian texts, word for word: the refusals the error dialog shows, and
// the security log's lines (each goes in after LOG_PREFIX). A text that names a file,
// a channel or a version is a function of those names; the names come in as the
// caller shows them (already escaped where they come from outside).
#pragma once

#include <string>

namespace talvero::texts {

// What every security-log line of the launcher starts with.
inline constexpr const char* LOG_PREFIX = "bootstrapper: ";

// The application manifest's delivery identity and whole-delivery signatures.
inline constexpr const char* LOG_META_BAD =
    "manifest cu semnătură de VERSIUNE invalidă — update refuzat";
// Says that an older deploy has no version signature and so no defence against a downgrade. Unlike
// the lines around it, it does not say that the update is refused.
inline constexpr const char* LOG_META_ABSENT =
    "manifest fără semnătură de versiune (deploy vechi) — fără apărare la retrogradare";
inline constexpr const char* LOG_DELIVERY_BAD =
    "manifest cu semnătură de LIVRARE invalidă — update refuzat";

// The channel record and the runtime manifest.
inline constexpr const char* ERR_NO_VERSION =
    "Nu pot descărca versiunea aplicației. Verifică internetul și încearcă din nou.";
// Names no versions, since it is fixed text for the dialog; log_version_not_runtime takes the four
// values that did not match.
inline constexpr const char* ERR_VERSION_MISMATCH =
    "Versiunea de pe server nu se potrivește cu manifestul semnat (posibil downgrade). "
    "Instalarea a fost oprită.";
inline constexpr const char* ERR_RUNTIME_SIGNATURE =
    "Semnătura manifestului de runtime este invalidă. Instalarea a fost oprită.";
inline constexpr const char* ERR_MANIFEST_MISSING = "Manifestul semnat lipsește de pe server.";
// 32 hexadecimal digits are 16 bytes, or 128 bits. The number is spelled out here and again in
// err_file_digest_short, so a new minimum has to be written into both.
inline constexpr const char* ERR_RUNTIME_DIGEST_SHORT =
    "Hash-ul semnat al runtime-ului este prea scurt sau nevalid (sunt necesare cel puțin 32 de "
    "cifre hexazecimale). Instalarea a fost oprită.";

// Reports a fallback: version.json could not be reached and the installed version starts without
// an update. ERR_NO_VERSION is the text that asks the user to try again.
inline constexpr const char* LOG_NO_VERSION =
    "version.json inaccesibil — pornesc versiunea instalată, fără update";
// Says that the signed runtime manifest has no sha256, so the zip was checked by the short hash
// only. It reports a lesser check, not a refusal.
inline constexpr const char* LOG_NO_SHA256 =
    "runtime_manifest semnat fără sha256 (deploy fără rebuild) — zip verificat doar cu "
    "hash-ul scurt";

// The pair read from version.json comes first, the signed pair second. All four are strings, so
// swapped arguments compile and blame the wrong source. With "1.2", "7", "1.1", "7" the middle
// reads "version.json: app=1.2/rt=7, semnat: app=1.1/rt=7".
inline std::string log_version_not_runtime(const std::string& app, const std::string& rt,
                                           const std::string& signed_app,
                                           const std::string& signed_rt) {
    return "version.json NU bate cu runtime_manifest semnat — version.json: app=" + app +
           "/rt=" + rt + ", semnat: app=" + signed_app + "/rt=" + signed_rt + " — update refuzat";
}
inline std::string log_runtime_signature_bad(const std::string& channel) {
    return "runtime_manifest cu semnătură INVALIDĂ pe " + channel + " — update refuzat";
}
// The reason is appended as it is, with its own punctuation: ERR_MANIFEST_MISSING gives "update
// refuzat: Manifestul semnat lipsește de pe server."
inline std::string log_update_refused(const std::string& reason) {
    return "update refuzat: " + reason;
}
// Same form as log_update_refused; only the first word tells a refused runtime from a refused
// update in the log.
inline std::string log_runtime_refused(const std::string& reason) {
    return "runtime refuzat: " + reason;
}

// The application manifest: the delivery it is bound to, downgrades, its signature.
inline constexpr const char* ERR_NOT_THE_DELIVERY =
    "Versiunea de pe server nu se potrivește cu livrarea semnată (posibil downgrade). "
    "Instalarea a fost oprită.";
inline constexpr const char* ERR_OTHER_CHANNEL =
    "Livrarea de pe server este semnată pentru alt canal. Instalarea a fost oprită.";
inline constexpr const char* ERR_OLDER_THAN_INSTALLED =
    "Versiunea de pe server este mai veche decât cea instalată. Instalarea a fost oprită.";
// For an offer without a version signature over an installed version that has one. Nothing signed
// says how old the offer is, so the text speaks of a possible downgrade, where
// ERR_OLDER_THAN_INSTALLED states one.
inline constexpr const char* ERR_NO_VERSION_SIGNATURE =
    "Versiunea de pe server nu are semnătură de versiune, deși cea instalată are "
    "(posibil downgrade). Instalarea a fost oprită.";
// The same step back for the delivery signature: the installed version has it and the offered one
// does not. ERR_UNBOUND makes no reference to the installed version.
inline constexpr const char* ERR_UNBOUND_AFTER_BOUND =
    "Versiunea de pe server nu are semnătura livrării, deși cea instalată o are "
    "(posibil downgrade). Instalarea a fost oprită.";
inline constexpr const char* ERR_UNBOUND =
    "Versiunea de pe server nu are semnătura livrării. Instalarea a fost oprită.";
inline constexpr const char* ERR_MANIFEST_SIGNATURE =
    "Semnătura manifestului de update este invalidă.";

// The name goes between Romanian quotation marks unchanged, so it must already be fit to show.
inline std::string err_file_unsigned(const std::string& name) {
    return "Fișierul „" + name + "” nu apare în manifestul semnat.";
}
inline std::string err_file_path(const std::string& name) {
    return "Fișierul „" + name + "” are o cale nepermisă.";
}
inline std::string err_file_digest_short(const std::string& name) {
    return "Fișierul „" + name +
           "” are în manifestul semnat un hash prea scurt sau nevalid (sunt necesare cel puțin "
           "32 de cifre hexazecimale).";
}

// The channel in the signature comes first, the one that served the delivery second: "stable" and
// "beta" give "livrare semnată pentru stable servită pe beta". Swapped, the line would still read
// well but say the opposite.
inline std::string log_other_channel(const std::string& signed_channel,
                                     const std::string& channel) {
    return "livrare semnată pentru " + signed_channel + " servită pe " + channel +
           " — update refuzat";
}
// Takes its arguments in the order of log_version_not_runtime; here the signed pair belongs to the
// delivery, not to the runtime manifest.
inline std::string log_version_not_delivery(const std::string& app, const std::string& rt,
                                            const std::string& signed_app,
                                            const std::string& signed_rt) {
    return "version.json NU bate cu livrarea semnată — version.json: app=" + app + "/rt=" + rt +
           ", semnat: app=" + signed_app + "/rt=" + signed_rt + " — update refuzat";
}
// Sets the runtime manifest, not version.json, against the signed delivery. Each side is a runtime
// version followed by its sha256, so either one differing can be seen in the line.
inline std::string log_runtime_not_delivery(const std::string& rt, const std::string& sha256,
                                            const std::string& signed_rt,
                                            const std::string& signed_sha256) {
    return "runtime_manifest NU bate cu livrarea semnată — runtime_manifest: rt=" + rt +
           "/sha256=" + sha256 + ", semnat: rt=" + signed_rt + "/sha256=" + signed_sha256 +
           " — update refuzat";
}
// Both signing times appear as given, the offered one before the installed one, so a reader can
// check the order that led to the refusal.
inline std::string log_downgrade(const std::string& channel, const std::string& offered_at,
                                 const std::string& installed_at) {
    return "RETROGRADARE refuzată pe " + channel + ": livrarea propusă e semnată " + offered_at +
           ", cea instalată " + installed_at;
}
// Takes only the installed version's signing time, because an offer without a version signature
// has none to show.
inline std::string log_unsigned_after_signed(const std::string& channel,
                                             const std::string& installed_at) {
    return "RETROGRADARE posibilă refuzată pe " + channel +
           ": livrarea propusă nu are semnătură de versiune, cea instalată e semnată " +
           installed_at;
}
inline std::string log_unbound_after_bound(const std::string& channel) {
    return "RETROGRADARE posibilă refuzată pe " + channel +
           ": livrarea propusă nu are semnătura livrării, cea instalată o are";
}
// Says that this version requires the delivery signature, so the refusal does not depend on what
// is installed; log_unbound_after_bound is the line that does.
inline std::string log_unbound(const std::string& channel) {
    return "livrare fără semnătura livrării pe " + channel +
           " — cerută de această versiune, update refuzat";
}
inline std::string log_manifest_bad(const std::string& channel) {
    return "manifest cu semnătură INVALIDĂ pe " + channel + " — update refuzat";
}
inline std::string log_manifest_missing(const std::string& channel) {
    return "manifest semnat LIPSĂ pe " + channel + " — update refuzat";
}
// Adds the channel to the file name; the matching dialog text, err_file_digest_short, names the
// file alone.
inline std::string log_digest_short(const std::string& name, const std::string& channel) {
    return "manifest semnat cu hash prea scurt pentru „" + name + "” pe " + channel +
           " — update refuzat";
}

// The launcher's own update.
inline constexpr const char* LAUNCHER_REFUSED = " — actualizarea launcher-ului refuzată";

inline std::string err_not_a_program(const std::string& release_name) {
    return "Fișierul semnat „" + release_name + "” nu este un program pentru acest sistem.";
}

// LAUNCHER_REFUSED brings its own leading space and dash, so it is joined straight to the channel.
// It limits the refusal to the launcher's own update, where log_manifest_bad speaks of the update
// as a whole.
inline std::string log_launcher_manifest_bad(const std::string& channel) {
    return "launcher_manifest cu semnătură INVALIDĂ pe " + channel + LAUNCHER_REFUSED;
}
// The hint is the launcher version named by version.json, the other the one in the signed
// manifest: "1.1" and "1.0" give "version.json: launcher=1.1, semnat: launcher=1.0".
inline std::string log_launcher_not_hint(const std::string& hint, const std::string& offered) {
    return "launcher_manifest NU bate cu version.json — version.json: launcher=" + hint +
           ", semnat: launcher=" + offered + LAUNCHER_REFUSED;
}
// Goes without LAUNCHER_REFUSED because its opening words already say that the launcher downgrade
// was refused.
inline std::string log_launcher_downgrade(const std::string& channel, const std::string& offered,
                                          const std::string& running) {
    return "RETROGRADARE de launcher refuzată pe " + channel + ": versiunea semnată " + offered +
           ", cea care rulează " + running;
}
// Asks for a complete sha256, which is 64 hexadecimal digits, and not the minimum of 32 that the
// texts for application files mention.
inline std::string log_launcher_no_digest(const std::string& release_name,
                                          const std::string& channel) {
    return "launcher_manifest fără sha256 complet pentru " + release_name + " pe " + channel +
           LAUNCHER_REFUSED;
}
inline std::string log_launcher_manifest_missing(const std::string& channel) {
    return "launcher_manifest semnat LIPSĂ pe " + channel + LAUNCHER_REFUSED;
}
inline std::string log_launcher_refused(const std::string& reason) {
    return "launcher refuzat: " + reason;
}

}  // namespace talvero::texts
