// Arbitrary bytes, read as JSON the way the manifest fetches read a body, through
// the four manifest checks. They answer with an outcome for anything; the one
// documented exception is canonical writing of a string without a UTF-8 form.
#include "update_verify/update_verify.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// A key whose point decodes, so that signatures reach the verifier proper.
constexpr const char* KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

constexpr int INVALID_UTF8 = 316;  // nlohmann::json type_error id

void check_outcome(const update_verify::Verified& v, bool absent_allowed) {
    using update_verify::Check;
    if (v.outcome == Check::absent && !absent_allowed) std::abort();
    if (v.outcome != Check::ok && v.content != nlohmann::ordered_json::object()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto manifest =
        nlohmann::ordered_json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (manifest.is_discarded()) return 0;
    try {
        check_outcome(update_verify::verify_manifest(manifest, KEY), false);
        check_outcome(update_verify::verify_manifest_meta(manifest, KEY), true);
        check_outcome(update_verify::verify_runtime_manifest(manifest, KEY), false);
        check_outcome(update_verify::verify_manifest_delivery(manifest, KEY), true);
    } catch (const nlohmann::json::type_error& e) {
        if (e.id != INVALID_UTF8) throw;
    }
    return 0;
}
