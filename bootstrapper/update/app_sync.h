// Application file synchronisation: APP_DIR brought to the channel's signed file set.
#pragma once

#include "common/callbacks.h"
#include "common/layout.h"
#include "storage/manifests.h"
#include "storage/refusal_rules.h"
#include "update/staged_delivery.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>

namespace talvero::update {

// The rules of a fetched application manifest against the installed record
// (storage::application_manifest, with the build's require_bound_delivery): each
// refusal's security-log line is written and the refusal raised as UpdateRejected.
void check_delivery(const InstallLayout& layout, const storage::AppManifestResult& manifest,
                    const nlohmann::ordered_json& installed, std::string_view channel_prefix,
                    const storage::ReleaseOffer* offer);

struct AppDelivery {
    std::string signed_at;  // verified_signing_time of the manifest; "" when none
    StagedDelivery staged;  // verified in the staging folder; no installed record yet
};

// Syncs the staging folder to the signed map of a manifest that the run fetched once
// and passed through check_delivery: refuses a listed file that is unsigned or whose
// name would leave APP_DIR, and a delivery whose files would not fit the OS's path
// length (path_length.h); fetches a signed file the listing leaves out by its name;
// downloads, with 8 workers, every file whose content differs from its signed digest
// into the staging folder (staged_delivery.h), each flushed, and returns what is to
// be moved once every file has passed. APP_DIR is not touched; on any failure the
// staging folder is cleared. A committed delivery found in the staging folder is
// finished first. Of several failed files the earliest in task order (the
// listing's, then the unlisted signed files) is raised. An empty listing is a
// std::runtime_error. progress_cb receives (files done, files to do); an empty
// channel_prefix means "talvero-user".
AppDelivery stage_app_files(const InstallLayout& layout, std::string_view id_token,
                            const StatusCb& status_cb, const ProgressCb& progress_cb,
                            std::string_view channel_prefix,
                            const storage::AppManifestResult& checked);

// APP_DIR with ".partial" appended: where downloads of large application files keep
// what they received for the next run (storage/resumable_download.h), on APP_DIR's
// volume so that a finished one moves into the staging folder by a rename.
std::filesystem::path partial_dir(const InstallLayout& layout);

// Outside an update run: fetches the application manifest and refuses what
// check_delivery refuses (no offer; the installed record read afresh), then
// stage_app_files and its commit without an installed record: the moves (all or
// nothing), the prune of deliverable files that are not signed (letter case ignored
// over whole characters) and the staging folder's removal. Returns the verified
// signing time ("" when the manifest carried none).
std::string update_app_files(const InstallLayout& layout, std::string_view id_token,
                             const StatusCb& status_cb, const ProgressCb& progress_cb,
                             std::string_view channel_prefix);

}  // namespace talvero::update
