#include "storage/version_records.h"

#include "account/identity.h"
#include "common/json_form.h"
#include "common/unicode_text.h"
#include "net/http_client.h"
#include "platform/file_ops.h"
#include "platform/output_file.h"
#include "storage/storage_client.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace talvero::storage {

namespace {

using nlohmann::ordered_json;

constexpr std::chrono::seconds TESTERS_TIMEOUT{10};
constexpr std::chrono::seconds VERSION_TIMEOUT{15};

// Surrounding Unicode white space (the no-break space among it) removed and letter
// case folded over whole characters, so "Ștefan@firma.ro" names "ștefan@firma.ro".
std::u32string normalized_address(std::string_view text) {
    return folded_case(trimmed(text));
}

// True when the testers list names the address. Throws for a list that cannot be
// read; the caller turns every failure into the stable channel.
bool testers_list_names(std::string_view id_token, const std::u32string& address) {
    const net::Response reply =
        net::get(_storage_url(std::string(STORAGE_PREFIX_BETA) + "/testers.json"),
                 account::_auth_headers(id_token), TESTERS_TIMEOUT);
    if (reply.status >= 400) return false;

    std::optional<ordered_json> body = parse_json(reply.body);
    if (!body) throw std::runtime_error("the testers list is not JSON");

    const ordered_json* entries = &*body;
    if (body->is_object()) {
        auto emails = body->find("emails");
        if (emails == body->end()) return false;
        entries = &*emails;
    }
    // A text or an object in place of the list names nobody.
    if (!entries->is_array()) return false;

    bool named = false;
    for (const ordered_json& entry : *entries) {
        // Numbers, truth values and null are not addresses: the whole list is unusable.
        if (!entry.is_string()) throw std::runtime_error("the testers list holds a non-text entry");
        if (normalized_address(entry.get<std::string>()) == address) named = true;
    }
    return named;
}

}  // namespace

std::string resolve_channel_prefix(std::string_view id_token, std::string_view email) noexcept {
    try {
        if (email.empty()) return STORAGE_PREFIX;
        if (testers_list_names(id_token, normalized_address(email))) return STORAGE_PREFIX_BETA;
    } catch (const std::exception&) {
        // Every trouble with the list means the stable channel, silently.
    }
    return STORAGE_PREFIX;
}

nlohmann::ordered_json get_remote_version(std::string_view id_token, std::string_view prefix) {
    net::Response reply;
    try {
        reply = net::get(_storage_url(std::string(prefix) + "/version.json"),
                         account::_auth_headers(id_token), VERSION_TIMEOUT);
    } catch (const net::BodyTooLarge& e) {
        throw std::runtime_error("The storage service sent a version record larger than " +
                                 e.limit_text() + " for '" + std::string(prefix) + "'.");
    }
    if (reply.status >= 400) return ordered_json::object();

    std::optional<ordered_json> body = parse_json(reply.body);
    if (!body) {
        throw std::runtime_error("the version record of '" + std::string(prefix) + "' is not JSON");
    }
    // Valid JSON that is not an object is as unusable as text that is not JSON; an
    // empty record would instead mean "nothing published" to the update run.
    if (!body->is_object()) {
        throw std::runtime_error("the version record of '" + std::string(prefix) +
                                 "' is not a JSON object");
    }
    return std::move(*body);
}

nlohmann::ordered_json get_installed_version(const InstallLayout& layout) noexcept {
    try {
        std::optional<ordered_json> record = read_json_file(layout.version_file);
        if (record && record->is_object()) return std::move(*record);
    } catch (const std::exception&) {
        // Unreadable counts as absent: everything is then treated as changed.
    }
    return ordered_json::object();
}

void save_installed_version(const InstallLayout& layout, const nlohmann::ordered_json& v) {
    const std::string text = to_launcher_json(v);
    std::filesystem::path tmp = layout.version_file;
    tmp += ".tmp";
    try {
        platform::OutputFile file(tmp);
        file.write(text);
        file.sync();
        file.close();
        // One step: the record on disk is the previous one or the new one, never cut short.
        platform::rename_path(tmp, layout.version_file);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
    platform::sync_directory(layout.version_file.parent_path());
}

}  // namespace talvero::storage
