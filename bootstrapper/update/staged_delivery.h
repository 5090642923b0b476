// A delivery of application files, verified in the staging folder beside APP_DIR,
// and its commit into APP_DIR.
//
// The staging folder holds new/ (the verified files, each under its relative path
// with ".part" appended, the name it was downloaded to), old/ (the
// files they replace, set aside until the commit is done) and, once every staged
// file has passed its digest, the commit record: what is to be moved, the prune set
// and the installed record to save. The record is written .tmp then renamed, each
// step flushed, and only after every staged file and folder is on the disk. From
// then on the delivery is committed: a process that dies in the middle of the
// commit leaves it to the next start, which finishes it before anything else
// (finish_staged_delivery). A staging folder without a commit record is an
// unfinished download and is cleared.
//
// The moves are all or nothing: a target that cannot be replaced (a folder in a
// file's place, a file held by another program) puts back every move already made,
// so APP_DIR is then exactly as it was, and the staging folder is cleared.
#pragma once

#include "common/layout.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::update {

// APP_DIR with ".staging" appended: on APP_DIR's volume, so that a move is a rename.
std::filesystem::path staging_dir(const InstallLayout& layout);
// The name under which a file waits in new/: its download's own (a file is written
// once and renamed once, into APP_DIR).
inline constexpr const char* STAGED_SUFFIX = ".part";
// Where a verified file waits: staging_dir/new/<rel><suffix>.
std::filesystem::path staged_file(const InstallLayout& layout, std::string_view rel,
                                  std::string_view suffix = STAGED_SUFFIX);
// The same under new/ as staged_new_dir gives it, for many files in a row.
std::filesystem::path staged_file(const std::filesystem::path& new_dir, std::string_view rel,
                                  std::string_view suffix);
std::filesystem::path staged_new_dir(const InstallLayout& layout);

struct StagedDelivery {
    std::vector<std::string> moves;  // relative paths ("/") waiting under new/
    // Appended to each relative path under new/: STAGED_SUFFIX, with a number after
    // it where a folder of the delivery has a file's name with STAGED_SUFFIX, or
    // nothing in the commit records of earlier launchers, which kept the files
    // under their own names.
    std::string staged_suffix = STAGED_SUFFIX;
    std::set<std::string> served;  // relative paths the prune keeps
    // The installed record the commit ends with; none for a sync outside an update run.
    std::optional<nlohmann::ordered_json> record;
};

// Forces every staged file's folder to the disk, then writes the commit record.
// Throws when either fails; the delivery is then not committed.
void write_commit_record(const InstallLayout& layout, const StagedDelivery& delivery);

// Moves every staged file over its place in APP_DIR, keeping each replaced file
// under old/, and forces the folders moved into to the disk. On a failure every
// move made is put back and the staging folder cleared before the error goes on;
// when even that fails, the commit record stays for the next start.
void move_staged_files(const InstallLayout& layout, const StagedDelivery& delivery);

// The installed record and its copy in APP_DIR (the copy best effort).
void save_final_record(const InstallLayout& layout, const nlohmann::ordered_json& record);

// True when the installed record and its copy both hold exactly the bytes
// save_final_record would write, so that saving again would change nothing. Reads at
// most one byte past that length of each; false on any trouble reading.
bool final_record_on_disk(const InstallLayout& layout,
                          const nlohmann::ordered_json& record) noexcept;

// Removes the staging folder, its commit record first. Best effort.
void clear_staging(const InstallLayout& layout) noexcept;

// At start, before anything else: a committed delivery gets its moves, its prune and
// its installed record; anything else in the staging folder is cleared. A delivery
// that cannot be finished is put back (APP_DIR as it was before it). Never fails.
void finish_staged_delivery(const InstallLayout& layout) noexcept;

// For tests: called with "commit" before the commit record is written, "move <rel>"
// before each staged file is moved and "record" before the installed record is
// saved, and by the launcher step with "launcher downloaded" (the verified download
// in place as <program>.new) and "launcher replaced", so that a test can stop the
// process there. None by default; set before any
// update runs.
void set_commit_observer(std::function<void(std::string_view point)> observer);
void commit_point(std::string_view point);

}  // namespace talvero::update
