/*
 * Replaces the launcher's own executable with a build offered by the channel record, and later
 * clears away what such a replacement left on disk. An offer passes through cheap version checks,
 * then the signed manifest and its verdict, then a hash comparison with the program on disk, and
 * only then is anything downloaded. The new build is written beside the program under its own name
 * and swapped in after its checks, so the process that is running keeps its old code until the
 * next start. Failures end as log lines rather than exceptions, because an update that does not
 * succeed must not keep the present launcher from going on.
 */
#include "update/launcher_update.h"

#include "common/deployment.h"
#include "common/errors.h"
#include "common/failure_text.h"
#include "common/json_form.h"
#include "common/launcher_log.h"
#include "common/own_version.h"
#include "common/texts_en.h"
#include "common/texts_ro.h"
#include "platform/file_ops.h"
#include "platform/own_program.h"
#include "platform/path_text.h"
#include "platform/system.h"
#include "storage/manifests.h"
#include "storage/refusal_rules.h"
#include "storage/security_log.h"
#include "storage/storage_client.h"
#include "update/staged_delivery.h"
#include "update_verify/update_verify.h"

#include <exception>
#include <stdexcept>
#include <system_error>

namespace talvero::update {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The four numbers with dots, as the version resource and the uninstall entry show it.
std::string full_form(const update_verify::LauncherVersion& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

// Writes a launcher decision's security-log lines and, when it refused, the
// launcher.log line beside them; false then.
bool taken(const storage::Decision& decision, const fs::path& data_dir) {
    // Written before the refusal test, so an accepted decision that carries log lines leaves them
    // too.
    storage::sec_log_lines(data_dir, decision.log_lines);
    if (!decision.refused) return true;
    launcher_log::event("launcher update refused: " + decision.reason +
                        "; the running launcher stays");
    return false;
}

// Downloads, checks and puts the offered build in place.
void install_offer(const OwnLauncher& own, const update_verify::LauncherVerdict& v,
                   std::string_view prefix, std::string_view id_token,
                   const platform::ProgramRelease& release, const ProgressCb& progress_cb) {
    // In the program's own folder, hence on the same volume, where the swap can be done by
    // renaming.
    const fs::path fresh = new_program_path(own.program);
    try {
        const std::string url =
            storage::_storage_url(std::string(prefix) + "/launcher/" + release.release_name);
        // Both counts are checked, so an announced size over the bound stops the download before
        // that much has arrived. The casts also catch negative values: -1 becomes
        // 18446744073709551615 and throws like any other excess.
        const ProgressCb bounded = [&](std::int64_t done, std::int64_t total) {
            if (static_cast<std::uint64_t>(done) > MAX_LAUNCHER_BYTES ||
                static_cast<std::uint64_t>(total) > MAX_LAUNCHER_BYTES) {
                throw std::runtime_error("the launcher download passed its bound of " +
                                         std::to_string(MAX_LAUNCHER_BYTES >> 20) + " MiB");
            }
            if (progress_cb) progress_cb(done, total);
        };
        storage::download_file(url, fresh, id_token, bounded, v.sha256);
        commit_point("launcher downloaded");
        // Checked on the finished file while the old program is still in place; a refusal here
        // costs only the download.
        if (!platform::is_program_of_own_kind(fresh)) {
            throw UpdateRejected(texts::err_not_a_program(release.release_name));
        }
        // The execute bits, and whatever else the running program has.
        fs::permissions(fresh, fs::status(own.program).permissions(), fs::perm_options::replace);
        // Comes after the permissions are set, so the program's path never holds a new build that
        // lacks its execute bits.
        const auto empty_for =
            platform::replace_program(own.program, fresh, platform::old_program_path(own.program));
        commit_point("launcher replaced");
        launcher_log::event("launcher update: " + text_member(v.fields, "launcher_version") +
                            " in place, in force from the next start (the program's path stood "
                            "empty for " +
                            std::to_string(empty_for.count()) + " µs)");
    } catch (...) {
        // The error code overload keeps a failed removal from throwing, so the exception that
        // leaves is the original one. A file that was never created is no error here.
        std::error_code ec;
        fs::remove(fresh, ec);
        throw;
    }
}

}  // namespace

// If only the path lookup fails, the version stays filled and the program is empty; the functions
// below take an empty program as the sign to do nothing.
OwnLauncher OwnLauncher::running() noexcept {
    OwnLauncher own;
    try {
        own.version = std::string(own_version());
        own.program = platform::running_executable();
    } catch (...) {
        own.program.clear();
    }
    return own;
}

// Appends to the whole file name instead of replacing the extension: "a.exe" gives "a.exe.new".
fs::path new_program_path(const fs::path& program) {
    fs::path fresh = program;
    fresh += ".new";
    return fresh;
}

// Past the manifest step, the result tells whether the updating status was shown, not whether the
// update succeeded: an install that fails after the status still returns true.
bool update_launcher(const OwnLauncher& own, const ordered_json& channel_record,
                     std::string_view channel_prefix, std::string_view id_token,
                     const fs::path& data_dir, const StatusCb& status_cb,
                     const ProgressCb& progress_cb) noexcept {
    bool status_shown = false;
    try {
        const auto hint_member = channel_record.find("launcher_version");
        if (hint_member == channel_record.end()) return false;  // no launcher release on offer
        // A member of another type becomes empty text here, since get would throw on it.
        const std::string hint = hint_member->is_string() ? hint_member->get<std::string>() : "";
        const auto hinted = update_verify::parse_launcher_version(hint);
        const auto running = update_verify::parse_launcher_version(own.version);
        if (!hinted) {
            launcher_log::event("launcher update: launcher_version is not a version; ignored");
            return false;
        }
        // Only equality ends the matter here; a lower offered version goes on to the verdict, and
        // so does the case where the running version cannot be parsed.
        if (running && *hinted == *running) return false;  // the running one is on offer
        if (own.program.empty()) {
            launcher_log::event("launcher update: the running program's file is unknown");
            return false;
        }

        const launcher_log::Step step("launcher");
        launcher_log::event("launcher update: " + hint + " offered, " + own.version + " running");
        const auto manifest = storage::fetch_launcher_manifest(id_token, channel_prefix);
        if (!manifest) return taken(storage::launcher_manifest_missing(channel_prefix), data_dir);
        const platform::ProgramRelease release = platform::own_program_release();
        const auto verdict = update_verify::judge_launcher_offer(
            *manifest, hint, own.version, release.digest_key, deployment().public_key_hex);
        if (!taken(storage::launcher_offer(verdict, channel_prefix, hint, own.version,
                                           release.release_name),
                   data_dir)) {
            return false;
        }

        // The same build under a higher number: nothing to replace, and no loop.
        if (storage::sha256_file(own.program) == verdict.sha256) {
            launcher_log::event("launcher update: " + hint +
                                " is the running program itself (the same SHA-256); nothing "
                                "replaced");
            return false;
        }

        status_cb(texts::STATUS_UPDATING_LAUNCHER);
        // Set after the callback has returned, so a callback that throws leaves the result false.
        status_shown = true;
        install_offer(own, verdict, channel_prefix, id_token, release, progress_cb);
        const std::string shown = full_form(*hinted);
        if (platform::set_uninstall_display_version(own.program, shown)) {
            launcher_log::event("launcher update: the uninstall entry shows " + shown);
        }
    } catch (const UpdateRejected& e) {
        // A refusal raised during the install is logged in the same way as a refused decision,
        // security log included, while other failures reach launcher.log alone.
        taken(storage::launcher_refusal(e.what()), data_dir);
    } catch (const std::exception& e) {
        launcher_log::event("launcher update failed: " + failure_details(e) +
                            "; the running launcher stays");
    } catch (...) {
        launcher_log::event("launcher update failed; the running launcher stays");
    }
    return status_shown;
}

void remove_launcher_leftovers(const fs::path& program) noexcept {
    if (program.empty()) return;
    try {
        const fs::path fresh = new_program_path(program);
        fs::path part = fresh;
        part += ".part";
        for (const fs::path& p : {fresh, part, platform::old_program_path(program)}) {
            std::error_code ec;
            // Looks at the entry itself and not at a link's target, so a dangling link is removed
            // as well. A path that cannot be examined counts as absent.
            if (!fs::exists(fs::symlink_status(p, ec))) continue;
            // Caught for each path separately, so that one file still in use does not keep the
            // others from being removed.
            try {
                platform::remove_path(p);
                launcher_log::event("removed the left-over " + platform::path_text(p));
            } catch (const std::exception& e) {
                launcher_log::event("left-over stays for a later start: " + failure_details(e));
            }
        }
    } catch (...) {
    }
}

}  // namespace talvero::update
