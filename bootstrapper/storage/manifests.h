// Fetching a channel's signed manifests and turning them into outcomes.
#pragma once

#include "update_verify/update_verify.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvero::storage {

// What a fetch brought: signed manifests that passed their checks, no answer or a
// refusal, or a body that failed a check.
enum class Outcome { ok, missing, bad };

struct AppManifestResult {
    Outcome outcome = Outcome::missing;
    nlohmann::ordered_json files = nlohmann::ordered_json::object();     // signed file map
    nlohmann::ordered_json identity = nlohmann::ordered_json::object();  // app_version, signed_at
    // The whole delivery delivery_signature vouches for (app_version, channel, files,
    // runtime_sha256, runtime_version, signed_at); empty when the manifest carries no
    // delivery_signature, as channels published before it do.
    nlohmann::ordered_json delivery = nlohmann::ordered_json::object();

    // A delivery whose parts are bound to each other and to its channel.
    bool bound() const { return !delivery.empty(); }
};

struct RuntimeManifestResult {
    Outcome outcome = Outcome::missing;
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // signed runtime fields
};

inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{15};

AppManifestResult fetch_signed_manifest(std::string_view id_token, std::string_view channel_prefix,
                                        const std::filesystem::path& data_dir);
RuntimeManifestResult fetch_signed_runtime_manifest(std::string_view id_token,
                                                    std::string_view channel_prefix);

// The channel's launcher_manifest.json as parsed, not yet verified: nullopt when there
// was no answer or a refusal; null when the body is not JSON (or past the size bound).
std::optional<nlohmann::ordered_json> fetch_launcher_manifest(std::string_view id_token,
                                                              std::string_view channel_prefix);

}  // namespace talvero::storage
