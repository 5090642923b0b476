// Application file synchronisation: APP_DIR brought to the channel's signed file set.
#pragma once

#include "common/callbacks.h"
#include "common/layout.h"
#include "update/staged_delivery.h"

#include <set>
#include <string>
#include <string_view>

namespace talvero::update {

inline constexpr const char* _PRUNE_EXTS[] = {".py", ".png", ".jpg", ".jpeg", ".ico", ".svg"};
inline constexpr const char* _PRUNE_KEEP[] = {".installed_version.json", "prefs.json"};

struct AppDelivery {
    std::string signed_at;  // the delivery identity's; "" when the manifest carried none
    StagedDelivery staged;  // verified in the staging folder; no installed record yet
};

// Refuses (UpdateRejected, with its security-log line) a downgrade, a bad or missing
// manifest, and a listed file that is unsigned or whose name would leave APP_DIR.
// Once the installed record holds a signed_at, a manifest without a delivery
// identity is refused as a possible downgrade. Otherwise downloads, with 8 workers,
// every listed file whose content differs from its signed digest into the staging
// folder (staged_delivery.h), each flushed, and returns what is to be moved once
// every file has passed. APP_DIR is not touched; on any failure the staging folder
// is cleared. A committed delivery found in the staging folder is finished first.
// Of several failed files the earliest in listing order is raised. An empty listing
// is a std::runtime_error. progress_cb receives (files done, files listed); an empty
// channel_prefix means "talvero-user".
AppDelivery stage_app_files(const InstallLayout& layout, std::string_view id_token,
                            const StatusCb& status_cb, const ProgressCb& progress_cb,
                            std::string_view channel_prefix);

// stage_app_files, then its commit without an installed record: the moves (all or
// nothing), the prune of stale deliverable files (letter case ignored over whole
// characters) and the staging folder's removal. Returns the delivery identity's
// signed_at.
std::string update_app_files(const InstallLayout& layout, std::string_view id_token,
                             const StatusCb& status_cb, const ProgressCb& progress_cb,
                             std::string_view channel_prefix);

// Removes deliverable files of app_dir that served_rel (relative paths with "/")
// does not list. Never fails.
void prune_stale_files(const std::filesystem::path& app_dir,
                       const std::set<std::string>& served_rel) noexcept;

}  // namespace talvero::update
