// The launcher's own release: its version form, its manifest's check and whether an
// offer is taken. Versions are ordered number by number, so "1.10" is above "1.9".
#include "update_verify/update_verify.h"

#include <cctype>

namespace update_verify {

namespace {

using nlohmann::ordered_json;

// A number of 1 to 5 decimal digits, at most 65535.
std::optional<std::uint16_t> version_number(std::string_view part) {
    // Five digits reach at most 99999, so the sum below cannot overflow 32 bits. Leading zeros are
    // accepted: "007" is 7.
    if (part.empty() || part.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Five digits can still be too large for 16 bits: "70000" is refused here rather than wrapped.
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Stricter than is_vouching_digest, which also accepts shorter digests: only the full 64 digits
// pass.
bool full_digest(std::string_view hex) {
    if (hex.size() != 64) return false;
    for (const char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<LauncherVersion> parse_launcher_version(std::string_view text) {
    LauncherVersion v{0, 0, 0, 0};
    std::size_t count = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        const auto n = version_number(text.substr(0, dot));
        if (!n || count == v.size()) return std::nullopt;
        v[count++] = *n;
        if (dot == std::string_view::npos) return v;
        text.remove_prefix(dot + 1);
    }
}

const char* to_string(LauncherOffer o) {
    switch (o) {
        case LauncherOffer::take:
            return "take";
        case LauncherOffer::bad_signature:
            return "bad signature";
        case LauncherOffer::hint_differs:
            return "signed version differs from the hint";
        case LauncherOffer::not_newer:
            return "not newer";
        case LauncherOffer::no_digest:
            return "no full digest";
    }
    return "bad signature";
}

// The check runs on a rebuilt object holding just the signed keys, so other manifest members
// neither affect the signature nor reach the result. Every failure returns the same bad outcome
// with an empty object.
Verified verify_launcher_manifest(const ordered_json& manifest, std::string_view pub_hex) {
    const Verified bad{Check::bad, ordered_json::object()};
    if (!manifest.is_object()) return bad;
    ordered_json fields = ordered_json::object();
    for (const char* key : LAUNCHER_SIGNED_KEYS) {
        const auto it = manifest.find(key);
        // A missing key counts as an empty string and is part of the signed bytes in that form; a
        // value of another type is refused.
        fields[key] = it == manifest.end() ? ordered_json("") : *it;
        if (!fields[key].is_string()) return bad;
    }
    if (!parse_launcher_version(fields["launcher_version"].get_ref<const std::string&>())) {
        return bad;
    }
    const std::string& signed_at = fields["signed_at"].get_ref<const std::string&>();
    // An empty signing time passes, while a malformed one fails.
    if (!signed_at.empty() && !is_signing_time(signed_at)) return bad;

    const auto signature = manifest.find("signature");
    if (signature == manifest.end() || !signature->is_string()) return bad;
    const std::string message = canonical_bytes(fields);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    if (!_verifica_semnatura(pub_hex, signature->get_ref<const std::string&>(),
                             std::span<const std::uint8_t>(bytes, message.size()))) {
        return bad;
    }
    return {Check::ok, std::move(fields)};
}

LauncherVerdict judge_launcher_offer(const ordered_json& manifest, std::string_view hint,
                                     std::string_view own_version, std::string_view digest_key,
                                     std::string_view pub_hex) {
    LauncherVerdict v;
    Verified checked = verify_launcher_manifest(manifest, pub_hex);
    if (checked.outcome != Check::ok) return v;
    v.fields = std::move(checked.content);

    // Dereferencing offered below needs no test, because verify_launcher_manifest has already
    // parsed this same field.
    const auto offered = parse_launcher_version(v.fields["launcher_version"].get<std::string>());
    const auto hinted = parse_launcher_version(hint);
    const auto own = parse_launcher_version(own_version);
    if (!hinted || *offered != *hinted) {
        v.verdict = LauncherOffer::hint_differs;
        return v;
    }
    // An equal version is not taken, nor is anything when the launcher's own version cannot be
    // parsed.
    if (!own || !(*offered > *own)) {
        v.verdict = LauncherOffer::not_newer;
        return v;
    }
    // The digest is looked up among the verified fields, so digest_key must be one of the signed
    // keys. One the manifest lacked is "" here and fails the length test.
    const auto digest = v.fields.find(std::string(digest_key));
    if (digest == v.fields.end() || !full_digest(digest->get_ref<const std::string&>())) {
        v.verdict = LauncherOffer::no_digest;
        return v;
    }
    v.sha256 = lowered(digest->get_ref<const std::string&>());
    v.verdict = LauncherOffer::take;
    return v;
}

}  // namespace update_verify
