// Release channel and version records.
#pragma once

#include "common/layout.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace talvero::storage {

inline constexpr const char* STORAGE_PREFIX = "talvero-user";
inline constexpr const char* STORAGE_PREFIX_BETA = "talvero-user-beta";

// STORAGE_PREFIX_BETA when the beta testers list names the e-mail, else
// STORAGE_PREFIX. Never fails; an empty e-mail makes no request.
std::string resolve_channel_prefix(std::string_view id_token, std::string_view email) noexcept;

// The channel's version.json; an empty object when refused (status >= 400).
// Transport failures and a body that is not JSON throw.
nlohmann::ordered_json get_remote_version(std::string_view id_token,
                                          std::string_view prefix = STORAGE_PREFIX);

// installed_version.json; an empty object when missing or unreadable. Never fails.
nlohmann::ordered_json get_installed_version(const InstallLayout& layout) noexcept;

// Atomic replace: .tmp beside it, flushed and synced, renamed over, folder synced.
// Throws on failure, leaving the previous record.
void save_installed_version(const InstallLayout& layout, const nlohmann::ordered_json& v);

}  // namespace talvero::storage
