// The checks of a parsed manifest. They answer with an outcome and never throw for
// any manifest content, except that canonical writing of a string with no UTF-8
// form throws; that error is left to the caller. "bad" and "absent" always come
// with an empty object.
#include "update_verify/update_verify.h"

#include "update_verify/portable_names.h"

#include <cstdint>
#include <span>

namespace update_verify {

// Checks the signed parts of a parsed update manifest against a public key given as hex. Each
// check gathers the members its signature covers, tests their shape, turns them into canonical
// bytes and verifies the signature over those bytes. On success the result carries only the
// covered members, so a caller that reads from it never picks up an unsigned one. The checks share
// no state and depend on no call order.
const char* to_string(Check c) {
    switch (c) {
        case Check::ok:
            return "ok";
        case Check::bad:
            return "bad";
        case Check::absent:
            return "absent";
    }
    // Reached only by a value that is none of the enumerators; it reads as a refusal.
    return "bad";
}

namespace {

using nlohmann::ordered_json;

Verified bad() {
    return {Check::bad, ordered_json::object()};
}

// The member's value, or the empty text when the member is absent.
ordered_json member_or_empty(const ordered_json& object, const char* name) {
    const auto it = object.find(name);
    // Only a missing member becomes "". One present as null stays null, so the later text tests
    // refuse it even where empty text may pass.
    return it == object.end() ? ordered_json("") : *it;
}

// The empty values that count as "no signature": absent, "", null, false, 0, [], {}.
bool is_empty_value(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null:
            return true;
        case ordered_json::value_t::string:
            return v.get_ref<const std::string&>().empty();
        case ordered_json::value_t::boolean:
            return !v.get<bool>();
        // The JSON library keeps signed, unsigned and floating numbers as separate types, so zero
        // has to be recognised in each.
        case ordered_json::value_t::number_integer:
            return v.get<std::int64_t>() == 0;
        case ordered_json::value_t::number_unsigned:
            return v.get<std::uint64_t>() == 0;
        case ordered_json::value_t::number_float:
            return v.get<double>() == 0.0;
        case ordered_json::value_t::array:
        case ordered_json::value_t::object:
            return v.empty();
        default:
            return false;
    }
}

bool non_empty_text(const ordered_json& v) {
    return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// A signature that is not text never verifies; the check itself takes text only.
bool signature_valid(std::string_view pub_hex, const ordered_json& signature,
                     const std::string& message) {
    // Must come before get_ref, which throws when the value is not a string.
    if (!signature.is_string()) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    return _verifica_semnatura(pub_hex, signature.get_ref<const std::string&>(),
                               std::span<const std::uint8_t>(bytes, message.size()));
}

}  // namespace

Verified verify_manifest(const ordered_json& manifest, std::string_view pub_hex) {
    if (!manifest.is_object()) return bad();
    const auto files = manifest.find("files");
    const ordered_json signature = member_or_empty(manifest, "signature");
    // The end test comes first because the later ones dereference the iterator. An empty signature
    // is bad here, not absent: the file map has no unsigned form.
    if (files == manifest.end() || !files->is_object() || files->empty() ||
        is_empty_value(signature)) {
        return bad();
    }
    // The signature covers the value of "files" alone, not the members beside it.
    const std::string message = canonical_bytes(*files);
    if (!signature_valid(pub_hex, signature, message)) return bad();
    if (!portable_file_map(*files)) return bad();
    return {Check::ok, *files};
}

Verified verify_manifest_meta(const ordered_json& manifest, std::string_view pub_hex) {
    if (!manifest.is_object()) return bad();
    const auto meta_signature = manifest.find("meta_signature");
    // A signature of "" or 0 gives absent, while 7 goes on and ends as bad, because it is not
    // text.
    if (meta_signature == manifest.end() || is_empty_value(*meta_signature)) {
        return {Check::absent, ordered_json::object()};
    }
    ordered_json identity = ordered_json::object();
    // A missing key is entered as "", so the loop below refuses it.
    for (const char* key : MANIFEST_META_KEYS) identity[key] = member_or_empty(manifest, key);
    for (const char* key : MANIFEST_META_KEYS) {
        if (!non_empty_text(identity[key])) return bad();
    }
    // get_ref needs text here, which the loop above ensures only while "signed_at" is among
    // MANIFEST_META_KEYS.
    if (!is_signing_time(identity["signed_at"].get_ref<const std::string&>())) return bad();
    const std::string message = canonical_bytes(identity);
    if (!signature_valid(pub_hex, *meta_signature, message)) return bad();
    return {Check::ok, identity};
}

Verified verify_manifest_delivery(const ordered_json& manifest, std::string_view pub_hex) {
    if (!manifest.is_object()) return bad();
    const auto delivery_signature = manifest.find("delivery_signature");
    if (delivery_signature == manifest.end() || is_empty_value(*delivery_signature)) {
        return {Check::absent, ordered_json::object()};
    }
    ordered_json delivery = ordered_json::object();
    for (const char* key : DELIVERY_SIGNED_KEYS) delivery[key] = member_or_empty(manifest, key);
    // "runtime_sha256" is left out because it may be empty: when missing it is signed as "", and
    // the test below asks only that it be text.
    for (const char* key : {"app_version", "channel", "runtime_version", "signed_at"}) {
        if (!non_empty_text(delivery[key])) return bad();
    }
    // ordered_json keeps its members in a vector, so this reference holds only while delivery
    // gains none. The lookups below must name keys already copied in.
    const ordered_json& files = delivery["files"];
    if (!delivery["runtime_sha256"].is_string() || !files.is_object() || files.empty() ||
        !is_signing_time(delivery["signed_at"].get_ref<const std::string&>())) {
        return bad();
    }
    const std::string message = canonical_bytes(delivery);
    if (!signature_valid(pub_hex, *delivery_signature, message)) return bad();
    return {Check::ok, delivery};
}

Verified verify_runtime_manifest(const ordered_json& manifest, std::string_view pub_hex) {
    if (!manifest.is_object()) return bad();
    ordered_json fields = ordered_json::object();
    for (const char* key : RUNTIME_SIGNED_KEYS) fields[key] = member_or_empty(manifest, key);
    const ordered_json signature = member_or_empty(manifest, "signature");
    for (const char* key : RUNTIME_SIGNED_KEYS) {
        // Text is enough here, so a missing member passes as "" and is part of the signed bytes in
        // that form. Only "runtime_version" must also be non-empty.
        if (!fields[key].is_string()) return bad();
    }
    if (!non_empty_text(fields["runtime_version"]) || is_empty_value(signature)) return bad();
    const std::string message = canonical_bytes(fields);
    if (!signature_valid(pub_hex, signature, message)) return bad();
    return {Check::ok, fields};
}

}  // namespace update_verify
