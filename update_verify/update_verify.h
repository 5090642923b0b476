// Update integrity: canonical bytes, manifest checks, the downgrade rule, the
// signature check and the security-log writer.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace update_verify {

inline constexpr const char* MANIFEST_NAME = "app_manifest.json";
inline constexpr const char* RUNTIME_MANIFEST_NAME = "runtime_manifest.json";
inline constexpr const char* RUNTIME_SIGNED_KEYS[] = {"runtime_sha256", "runtime_version",
                                                      "app_version"};
inline constexpr const char* MANIFEST_META_KEYS[] = {"app_version", "signed_at"};
// The members of the whole delivery that delivery_signature covers: the application
// files and identity, the channel published for, and the runtime shipped with them.
inline constexpr const char* DELIVERY_SIGNED_KEYS[] = {
    "app_version", "channel", "files", "runtime_sha256", "runtime_version", "signed_at"};
// The fewest hexadecimal digits an expected SHA-256 may have to vouch for content: a
// shorter prefix can be matched by trying archives (16 bits take about a second).
inline constexpr std::size_t MIN_DIGEST_HEX = 32;

// The launcher's own release in a channel: launcher_manifest.json beside version.json,
// signing the offered version and one digest per system's program.
inline constexpr const char* LAUNCHER_MANIFEST_NAME = "launcher_manifest.json";
inline constexpr const char* LAUNCHER_SIGNED_KEYS[] = {"launcher_version", "windows_sha256",
                                                       "linux_sha256", "signed_at"};

// What a check found: a valid signature, a failed check, or (the delivery identity
// and the whole delivery only) no signature at all.
enum class Check { ok, bad, absent };
const char* to_string(Check c);

// What a check found, and what it read as signed: the file list, the delivery
// identity or the runtime fields; an empty object unless the outcome is ok.
struct Verified {
    Check outcome;
    nlohmann::ordered_json content;
};

// Compact JSON, members sorted by code point at every depth, raw UTF-8. Throws for a
// string with no UTF-8 form.
std::string canonical_bytes(const nlohmann::ordered_json& files);

// The checks take the parsed manifest (any JSON value) and the public key as
// hexadecimal text.
Verified verify_manifest(const nlohmann::ordered_json& manifest, std::string_view pub_hex);
Verified verify_manifest_meta(const nlohmann::ordered_json& manifest, std::string_view pub_hex);
Verified verify_runtime_manifest(const nlohmann::ordered_json& manifest, std::string_view pub_hex);

// The whole delivery: "absent" without a delivery_signature (a channel published
// before it), "ok" with the six members of DELIVERY_SIGNED_KEYS when the signature
// covers them, "bad" otherwise. app_version, channel, runtime_version and signed_at
// must be non-empty text, runtime_sha256 text, files a non-empty object.
Verified verify_manifest_delivery(const nlohmann::ordered_json& manifest, std::string_view pub_hex);

// True for exactly YYYY-MM-DDTHH:MM:SSZ naming a real date and time (no leap second,
// no fraction, no offset): the one form in which text order is time order. A signed
// time in any other form makes its identity "bad".
bool is_signing_time(std::string_view text);

// True for 32 to 64 hexadecimal digits (either case): a digest that can vouch for
// content. Anything shorter, longer or not hexadecimal vouches for nothing.
bool is_vouching_digest(std::string_view hex);

// A launcher version: 1 to 4 decimal numbers separated by dots, each of 1 to 5 digits
// and at most 65535 (what a Windows version resource holds); the missing ones are 0,
// so "1.0" is 1.0.0.0. Nothing for any other text.
using LauncherVersion = std::array<std::uint16_t, 4>;
std::optional<LauncherVersion> parse_launcher_version(std::string_view text);

// The launcher manifest: "ok" with exactly the four members of LAUNCHER_SIGNED_KEYS
// (each the empty text when absent) when `signature` covers their canonical bytes,
// launcher_version is a launcher version and signed_at is empty or a signing time;
// "bad" otherwise. The digests' form is the offer's to judge (judge_launcher_offer).
Verified verify_launcher_manifest(const nlohmann::ordered_json& manifest, std::string_view pub_hex);

// Whether a launcher offer is taken, in the order checked: a manifest that does not
// verify; a signed version that differs from the channel record's hint (compared as
// numbers); a signed version not greater than the running one (a downgrade, or a
// replay of the release already running); no full 64-digit digest for this system's
// program (digest_key: windows_sha256 or linux_sha256).
enum class LauncherOffer { take, bad_signature, hint_differs, not_newer, no_digest };
const char* to_string(LauncherOffer o);

struct LauncherVerdict {
    LauncherOffer verdict = LauncherOffer::bad_signature;
    nlohmann::ordered_json fields =
        nlohmann::ordered_json::object();  // the signed four, once verified
    std::string sha256;                    // under take: the program's digest, 64 lower-case digits
};

LauncherVerdict judge_launcher_offer(const nlohmann::ordered_json& manifest, std::string_view hint,
                                     std::string_view own_version, std::string_view digest_key,
                                     std::string_view pub_hex);

bool este_retrogradare(std::string_view signed_at_nou, std::string_view signed_at_instalat);

bool _verifica_semnatura(std::string_view pub_hex, std::string_view sig_hex,
                         std::span<const std::uint8_t> mesaj) noexcept;

// Appends "[YYYY-MM-DDTHH:MM:SS] msg" and the platform line end to
// data_dir/update_security.log, creating data_dir. Tokens and e-mail addresses in
// msg are redacted, and the characters of the general categories Cc, Cf, Zl and Zp
// written escaped (\n, \r, \uxxxx), so every entry is one line. Never throws.
void log_security(const std::filesystem::path& data_dir, std::string_view msg) noexcept;

}  // namespace update_verify
