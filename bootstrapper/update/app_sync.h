// Application file synchronisation: APP_DIR brought to the channel's signed file set.
#pragma once

#include "common/callbacks.h"
#include "common/layout.h"
#include "storage/manifests.h"
#include "update/staged_delivery.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>

namespace talvero::update {

// The installed record's member, written by the launcher alone (never taken from a
// channel record), that is true once the installed delivery was bound.
inline constexpr const char* DELIVERY_BOUND = "delivery_bound";

// What an update run was offered beside the application manifest; a bound delivery
// must agree with all of it.
struct ReleaseOffer {
    const nlohmann::ordered_json& channel_record;
    const storage::RuntimeManifestResult& runtime;
};

// The integrity rules of a fetched application manifest against the installed record,
// each refusal an UpdateRejected with its security-log line, in this order: a
// verified signing time older than the installed one; no verified time while one is
// installed; an unbound delivery where a bound one is installed; a bad or missing
// manifest; a bound delivery signed for another channel than channel_prefix, or (with
// an offer) for other versions than the channel record's or another runtime than the
// signed runtime manifest's (when that one is ok); a signed digest that cannot vouch
// (update_verify::is_vouching_digest).
void check_delivery(const InstallLayout& layout, const storage::AppManifestResult& manifest,
                    const nlohmann::ordered_json& installed, std::string_view channel_prefix,
                    const ReleaseOffer* offer);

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

// The signing time a checked manifest vouches for: its delivery identity's, else its
// bound delivery's, else "".
std::string verified_signing_time(const storage::AppManifestResult& manifest);

}  // namespace talvero::update
