// Update integrity: canonical bytes, manifest checks, the downgrade rule, the
// signature check and the security-log writer.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

bool este_retrogradare(std::string_view signed_at_nou, std::string_view signed_at_instalat);

bool _verifica_semnatura(std::string_view pub_hex, std::string_view sig_hex,
                         std::span<const std::uint8_t> mesaj) noexcept;

// Appends "[YYYY-MM-DDTHH:MM:SS] msg" and the platform line end to
// data_dir/update_security.log, creating data_dir. Tokens and e-mail addresses in
// msg are redacted, and the characters of the general categories Cc, Cf, Zl and Zp
// written escaped (\n, \r, \uxxxx), so every entry is one line. Never throws.
void log_security(const std::filesystem::path& data_dir, std::string_view msg) noexcept;

}  // namespace update_verify
