// The launcher step of an update run: a newer build of the launcher itself, signed in
// the channel's launcher_manifest.json, downloaded beside the running program and
// renamed into its place. The run goes on with the launcher it started with; the new
// one is in force from the next start, which removes what the step left.
#pragma once

#include "common/callbacks.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvero::update {

// The launcher program a run may replace.
struct OwnLauncher {
    std::filesystem::path program;  // the running program's file; empty: no launcher step
    std::string version;            // its build's TALVERO_VERSION

    // The running program and this build's version; an empty program when the
    // system cannot tell where it runs from.
    static OwnLauncher running() noexcept;
};

// No signed build is larger than this; a download past it is cut off.
inline constexpr std::uint64_t MAX_LAUNCHER_BYTES = 256ull << 20;

// Runs when the channel record carries launcher_version and it is not the running
// version (compared as numbers): fetches launcher_manifest.json, takes the offer only
// as update_verify::judge_launcher_offer allows, then downloads {channel}/launcher/
// <release name> to <program>.new (status "Updating Talvero…", byte progress, every
// bound of a download and MAX_LAUNCHER_BYTES), checks that it is a program of the
// running one's kind, gives it the program's permissions and puts it in place
// (platform::replace_program); on Windows the uninstall entry then shows its version.
// A refusal writes its security-log line. Best effort: every outcome leaves a whole
// launcher at the program's path and a line in launcher.log, and the run goes on.
// True when the status line was changed. Never throws.
bool update_launcher(const OwnLauncher& own, const nlohmann::ordered_json& channel_record,
                     std::string_view channel_prefix, std::string_view id_token,
                     const std::filesystem::path& data_dir, const StatusCb& status_cb,
                     const ProgressCb& progress_cb) noexcept;

// The next start's clean-up beside the program: <program>.new (and its .part) and
// the replaced program (platform::old_program_path). Best effort: what cannot be
// removed now (an antivirus holds it) stays for a later start. Never throws.
void remove_launcher_leftovers(const std::filesystem::path& program) noexcept;

// <program>.new, where the step downloads the offered build.
std::filesystem::path new_program_path(const std::filesystem::path& program);

}  // namespace talvero::update
