// The channel's two signed manifests, fetched and turned into outcomes. Transport
// failures and refusals are not told apart (both "missing"); an unparsable body and
// every failed check are "bad". Nothing is retried. Only the entries of the delivery
// identity and of the whole delivery's signature are logged here; the update run and
// app sync log the rest.
#include "storage/manifests.h"

#include "account/identity.h"
#include "common/deployment.h"
#include "common/json_form.h"
#include "net/http_client.h"
#include "storage/refusal_rules.h"
#include "storage/security_log.h"
#include "storage/storage_client.h"

#include <optional>

namespace talvero::storage {

namespace {

using nlohmann::ordered_json;
using update_verify::Check;

// The object's body, or nullopt when there was no answer or a refusal (status >= 400).
// A body past the size bound was answered but cannot be a manifest: it reads as text
// that is not JSON.
std::optional<std::string> fetch_object(std::string_view id_token, std::string_view channel_prefix,
                                        const char* name) {
    const std::string url = _storage_url(std::string(channel_prefix) + "/" + name);
    try {
        net::Response reply = net::get(url, account::_auth_headers(id_token), MANIFEST_TIMEOUT);
        if (reply.status >= 400) return std::nullopt;
        return std::move(reply.body);
    } catch (const net::BodyTooLarge&) {
        return std::string();
    } catch (const net::TransportError&) {
        return std::nullopt;
    }
}

}  // namespace

AppManifestResult fetch_signed_manifest(std::string_view id_token, std::string_view channel_prefix,
                                        const std::filesystem::path& data_dir) {
    AppManifestResult result;
    const auto body = fetch_object(id_token, channel_prefix, update_verify::MANIFEST_NAME);
    if (!body) return result;  // missing

    result.outcome = Outcome::bad;
    const std::optional<ordered_json> parsed = parse_json(*body);
    if (!parsed) return result;
    const ordered_json& manifest = *parsed;

    const std::string& pub_hex = deployment().public_key_hex;
    auto [files_outcome, files] = update_verify::verify_manifest(manifest, pub_hex);
    auto [meta_outcome, identity] = update_verify::verify_manifest_meta(manifest, pub_hex);
    // The whole delivery is checked unless the identity already failed.
    update_verify::Verified delivery{Check::absent, ordered_json::object()};
    if (meta_outcome != Check::bad) {
        delivery = update_verify::verify_manifest_delivery(manifest, pub_hex);
    }
    const Decision decision = manifest_signatures(files_outcome, meta_outcome, delivery.outcome);
    sec_log_lines(data_dir, decision.log_lines);
    if (decision.refused) return result;

    result.outcome = Outcome::ok;
    result.files = std::move(files);
    if (meta_outcome == Check::ok) result.identity = std::move(identity);
    result.delivery = std::move(delivery.content);
    return result;
}

RuntimeManifestResult fetch_signed_runtime_manifest(std::string_view id_token,
                                                    std::string_view channel_prefix) {
    RuntimeManifestResult result;
    const auto body = fetch_object(id_token, channel_prefix, update_verify::RUNTIME_MANIFEST_NAME);
    if (!body) return result;  // missing

    result.outcome = Outcome::bad;
    const std::optional<ordered_json> parsed = parse_json(*body);
    if (!parsed) return result;
    const ordered_json& manifest = *parsed;

    auto [outcome, fields] =
        update_verify::verify_runtime_manifest(manifest, deployment().public_key_hex);
    if (outcome != Check::ok) return result;
    result.outcome = Outcome::ok;
    result.fields = std::move(fields);
    return result;
}

std::optional<ordered_json> fetch_launcher_manifest(std::string_view id_token,
                                                    std::string_view channel_prefix) {
    const auto body = fetch_object(id_token, channel_prefix, update_verify::LAUNCHER_MANIFEST_NAME);
    if (!body) return std::nullopt;
    return parse_json(*body).value_or(ordered_json());
}

}  // namespace talvero::storage
