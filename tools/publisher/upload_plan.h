// The upload plan of a channel folder for the real storage bucket: the commands
// of Google's own command-line tool (gcloud storage) that publish it in the one
// order a launcher never sees half of a release in:
//   1. content: every object but the manifests and version.json (app/…, runtime/…,
//      a launcher release's launcher/…);
//   2. the manifests (app_manifest.json, runtime_manifest.json, and
//      launcher_manifest.json when the channel carries a launcher release);
//   3. version.json, last: it is what makes the release current;
//   4. objects that went stale one release earlier, removed only now that a later
//      release is current, so that a launcher which read the previous version.json
//      can still finish its downloads.
// The manifests and version.json carry Cache-Control: no-cache, so no cache
// serves a launcher an old one beside the new content.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace publisher {

struct UploadPlanOptions {
    std::filesystem::path channel_dir;  // the release being published
    std::string bucket;                 // gs://<bucket>
    std::string prefix;                 // the channel's folder: talvero-user, talvero-user-beta
    std::optional<std::filesystem::path> previous_dir;  // the channel folder of the current release
    std::optional<std::filesystem::path> older_dir;     // and of the one before it
};

// One step of the plan.
struct UploadStep {
    enum class Kind { content, manifest, version, remove } kind;
    std::string object;                // the object's name under the channel's folder
    std::filesystem::path local_file;  // empty for remove
};

// The steps in order. Throws std::runtime_error for a folder that is not a
// complete channel folder, a bucket or prefix that is not a plain name, or a
// file name that cannot be an object name; reads at most 100,000 files per folder.
std::vector<UploadStep> upload_plan(const UploadPlanOptions& options);

// Writes the plan as a bash script of gcloud storage commands.
void write_upload_plan(std::ostream& out, const UploadPlanOptions& options,
                       const std::vector<UploadStep>& steps);

// `publisher plan` with its arguments (after the word plan): prints the plan and
// answers 0; a misuse prints the usage and answers 2. Other failures throw.
//   publisher plan --channel DIR --bucket BUCKET --prefix FOLDER
//                  [--previous DIR --older DIR]
int plan_command(const std::vector<std::string>& args);

}  // namespace publisher
