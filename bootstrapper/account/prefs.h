// Remembered preferences: prefs.json in INSTALL_DIR, with the refresh token kept in
// the protected credential store. No operation fails towards its caller.
#pragma once

#include "platform/credential_store.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace talvero::account {

class PrefsStore {
public:
    PrefsStore(std::filesystem::path prefs_file, platform::CredentialStore& store);

    nlohmann::ordered_json load_prefs() noexcept;
    // The members of prefs.json alone, for a reader that needs none of what the
    // credential store keeps: the store is not asked.
    nlohmann::ordered_json load_file_prefs() noexcept;
    void save_prefs(const nlohmann::ordered_json& data) noexcept;
    void clear_login_prefs() noexcept;
    void remove_prefs(const std::vector<std::string>& names) noexcept;

private:
    std::filesystem::path file_;
    platform::CredentialStore& store_;
};

}  // namespace talvero::account
