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
using update_verify::LauncherOffer;

// The four numbers with dots, as the version resource and the uninstall entry show it.
std::string full_form(const update_verify::LauncherVersion& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

// The security-log line of a refused offer and the launcher.log line beside it.
void refuse(const fs::path& data_dir, const std::string& sec_line, const std::string& why) {
    storage::_sec_log(data_dir, sec_line);
    launcher_log::event("launcher update refused: " + why + "; the running launcher stays");
}

// Refuses what judge_launcher_offer did not take; false then.
bool offer_taken(const update_verify::LauncherVerdict& v, const fs::path& data_dir,
                 std::string_view prefix, const std::string& hint, const OwnLauncher& own,
                 const platform::ProgramRelease& release) {
    const std::string channel(prefix);
    const std::string offered = text_member(v.fields, "launcher_version");
    switch (v.verdict) {
        case LauncherOffer::take:
            return true;
        case LauncherOffer::bad_signature:
            refuse(data_dir, texts::log_launcher_manifest_bad(channel),
                   "the launcher manifest does not verify");
            return false;
        case LauncherOffer::hint_differs:
            refuse(data_dir, texts::log_launcher_not_hint(hint, offered),
                   "the signed version " + offered + " is not version.json's " + hint);
            return false;
        case LauncherOffer::not_newer:
            refuse(data_dir, texts::log_launcher_downgrade(channel, offered, own.version),
                   "the signed version " + offered + " is not above the running " + own.version);
            return false;
        case LauncherOffer::no_digest:
            refuse(data_dir, texts::log_launcher_no_digest(release.release_name, channel),
                   std::string("no full SHA-256 for ") + release.release_name);
            return false;
    }
    return false;
}

// Downloads, checks and puts the offered build in place.
void install_offer(const OwnLauncher& own, const update_verify::LauncherVerdict& v,
                   std::string_view prefix, std::string_view id_token,
                   const platform::ProgramRelease& release, const ProgressCb& progress_cb) {
    const fs::path fresh = new_program_path(own.program);
    try {
        const std::string url =
            storage::_storage_url(std::string(prefix) + "/launcher/" + release.release_name);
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
        if (!platform::is_program_of_own_kind(fresh)) {
            throw UpdateRejected(texts::err_not_a_program(release.release_name));
        }
        // The execute bits, and whatever else the running program has.
        fs::permissions(fresh, fs::status(own.program).permissions(), fs::perm_options::replace);
        const auto empty_for =
            platform::replace_program(own.program, fresh, platform::old_program_path(own.program));
        commit_point("launcher replaced");
        launcher_log::event("launcher update: " + text_member(v.fields, "launcher_version") +
                            " in place, in force from the next start (the program's path stood "
                            "empty for " +
                            std::to_string(empty_for.count()) + " µs)");
    } catch (...) {
        std::error_code ec;
        fs::remove(fresh, ec);
        throw;
    }
}

}  // namespace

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

fs::path new_program_path(const fs::path& program) {
    fs::path fresh = program;
    fresh += ".new";
    return fresh;
}

bool update_launcher(const OwnLauncher& own, const ordered_json& channel_record,
                     std::string_view channel_prefix, std::string_view id_token,
                     const fs::path& data_dir, const StatusCb& status_cb,
                     const ProgressCb& progress_cb) noexcept {
    bool status_shown = false;
    try {
        const auto hint_member = channel_record.find("launcher_version");
        if (hint_member == channel_record.end()) return false;  // no launcher release on offer
        const std::string hint = hint_member->is_string() ? hint_member->get<std::string>() : "";
        const auto hinted = update_verify::parse_launcher_version(hint);
        const auto running = update_verify::parse_launcher_version(own.version);
        if (!hinted) {
            launcher_log::event("launcher update: launcher_version is not a version; ignored");
            return false;
        }
        if (running && *hinted == *running) return false;  // the running one is on offer
        if (own.program.empty()) {
            launcher_log::event("launcher update: the running program's file is unknown");
            return false;
        }

        const launcher_log::Step step("launcher");
        launcher_log::event("launcher update: " + hint + " offered, " + own.version + " running");
        const auto manifest = storage::fetch_launcher_manifest(id_token, channel_prefix);
        if (!manifest) {
            refuse(data_dir, texts::log_launcher_manifest_missing(std::string(channel_prefix)),
                   "no launcher manifest");
            return false;
        }
        const platform::ProgramRelease release = platform::own_program_release();
        const auto verdict = update_verify::judge_launcher_offer(
            *manifest, hint, own.version, release.digest_key, deployment().public_key_hex);
        if (!offer_taken(verdict, data_dir, channel_prefix, hint, own, release)) return false;

        // The same build under a higher number: nothing to replace, and no loop.
        if (storage::sha256_file(own.program) == verdict.sha256) {
            launcher_log::event("launcher update: " + hint +
                                " is the running program itself (the same SHA-256); nothing "
                                "replaced");
            return false;
        }

        status_cb(texts::STATUS_UPDATING_LAUNCHER);
        status_shown = true;
        install_offer(own, verdict, channel_prefix, id_token, release, progress_cb);
        const std::string shown = full_form(*hinted);
        if (platform::set_uninstall_display_version(own.program, shown)) {
            launcher_log::event("launcher update: the uninstall entry shows " + shown);
        }
    } catch (const UpdateRejected& e) {
        storage::_sec_log(data_dir, texts::log_launcher_refused(e.what()));
        launcher_log::event(std::string("launcher update refused: ") + e.what() +
                            "; the running launcher stays");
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
            if (!fs::exists(fs::symlink_status(p, ec))) continue;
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
