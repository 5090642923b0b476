// Application file synchronisation: APP_DIR brought to the channel's signed file set.
#pragma once

#include "common/callbacks.h"
#include "common/layout.h"

#include <set>
#include <string>
#include <string_view>

namespace talvero::update {

inline constexpr const char* _PRUNE_EXTS[] = {".py", ".png", ".jpg", ".jpeg", ".ico", ".svg"};
inline constexpr const char* _PRUNE_KEEP[] = {".installed_version.json", "prefs.json"};

// Refuses (UpdateRejected, with its security-log line) a downgrade, a bad or missing
// manifest, and a listed file that is unsigned or whose name would leave APP_DIR.
// Once the installed record holds a signed_at, a manifest without a delivery
// identity is refused as a possible downgrade. Otherwise downloads, with 8 workers,
// every listed file whose content differs from its signed digest into a staging
// folder beside APP_DIR, and only when every file has passed moves them into place
// by renames (a failure leaves APP_DIR as it was), prunes stale deliverable files
// (letter case ignored over whole characters), and returns the delivery
// identity's signed_at ("" when the manifest carried none). Of several failed files
// the earliest in listing order is raised. An empty listing is a std::runtime_error.
// progress_cb receives (files done, files listed); an empty channel_prefix means
// "talvero-user".
std::string update_app_files(const InstallLayout& layout, std::string_view id_token,
                             const StatusCb& status_cb, const ProgressCb& progress_cb,
                             std::string_view channel_prefix);

// Removes deliverable files of app_dir that served_rel (relative paths with "/")
// does not list. Never fails.
void prune_stale_files(const std::filesystem::path& app_dir,
                       const std::set<std::string>& served_rel) noexcept;

}  // namespace talvero::update
