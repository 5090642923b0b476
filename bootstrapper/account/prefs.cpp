#include "account/prefs.h"

#include "common/json_form.h"

#include <utility>

namespace talvero::account {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* REFRESH_TOKEN = "refresh_token";
constexpr const char* EMAIL = "email";

// The stored members: the file's object, or none when the file is missing,
// unreadable, not JSON or not an object. Never throws.
Json read_members(const std::filesystem::path& file) noexcept {
    try {
        auto value = read_json_file(file);
        if (value && value->is_object()) return std::move(*value);
    } catch (...) {
        // Best effort: unreadable preferences count as none.
    }
    return Json::object();
}

// Rewrites the whole file in place. A failed write leaves the previous file or a
// cut-short one, which later reads as no members; the caller is not told.
void write_members(const std::filesystem::path& file, const Json& members) noexcept {
    try {
        write_json_file_in_place(file, members);
    } catch (...) {
        // Best effort: the preferences store never fails its caller.
    }
}

}  // namespace

PrefsStore::PrefsStore(std::filesystem::path prefs_file, platform::CredentialStore& store)
    : file_(std::move(prefs_file)), store_(store) {}

Json PrefsStore::load_prefs() noexcept {
    Json record = read_members(file_);
    try {
        // The store's token wins; a plain token an older installation left in the
        // file shows through only while the store holds none.
        if (auto token = store_.get(); token && !token->empty()) record[REFRESH_TOKEN] = *token;
    } catch (...) {
        // Best effort: what could be read is the record.
    }
    return record;
}

Json PrefsStore::load_file_prefs() noexcept {
    return read_members(file_);
}

void PrefsStore::save_prefs(const Json& data) noexcept {
    try {
        Json members = read_members(file_);
        if (data.is_object()) {
            if (auto token = data.find(REFRESH_TOKEN); token != data.end()) {
                if (token->is_string()) store_.put(token->get<std::string>());
                // Never into the file, whether or not the store took it.
                members.erase(REFRESH_TOKEN);
            }
            for (const auto& [name, value] : data.items()) {
                if (name != REFRESH_TOKEN) members[name] = value;
            }
        }
        write_members(file_, members);
    } catch (...) {
        // Best effort: the preferences store never fails its caller.
    }
}

void PrefsStore::clear_login_prefs() noexcept {
    try {
        store_.remove();
    } catch (...) {
        // Best effort: the preferences store never fails its caller.
    }
    remove_prefs({EMAIL, REFRESH_TOKEN});
}

void PrefsStore::remove_prefs(const std::vector<std::string>& names) noexcept {
    try {
        Json members = read_members(file_);
        for (const auto& name : names) members.erase(name);
        write_members(file_, members);
    } catch (...) {
        // Best effort: the preferences store never fails its caller.
    }
}

}  // namespace talvero::account
