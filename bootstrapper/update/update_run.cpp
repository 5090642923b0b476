#include "update/update_run.h"

#include "common/errors.h"
#include "common/failure_text.h"
#include "common/json_form.h"
#include "common/launcher_log.h"
#include "common/texts_en.h"
#include "common/texts_ro.h"
#include "log_text/redact.h"
#include "platform/running_application.h"
#include "storage/manifests.h"
#include "storage/refusal_rules.h"
#include "storage/security_log.h"
#include "storage/version_records.h"
#include "update/app_sync.h"
#include "update/launch.h"
#include "update/prune.h"
#include "update/runtime_install.h"
#include "update/staged_delivery.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace talvero::update {

namespace {

using nlohmann::ordered_json;

constexpr int LAUNCH_DELAY_MS = 500;
constexpr int SKIP_LAUNCH_DELAY_MS = 800;
// As long as a started application's window stays after the launch.
constexpr int ALREADY_RUNNING_CLOSE_DELAY_MS = 1000;

// How often a running application is looked for again while the run waits.
constexpr std::chrono::milliseconds APP_EXIT_POLL{300};
// Files held open with no process of the application behind them (an antivirus,
// an editor) are waited for this long; then the steps go on, and their own retries
// and messages answer for whatever is still held.
constexpr std::chrono::seconds HELD_FILES_WAIT{30};

bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// Members compared "as they stand": both absent is equal, one absent differs,
// otherwise JSON value equality.
bool same_member(const ordered_json& a, const ordered_json& b, const char* key) {
    const bool in_a = a.contains(key);
    const bool in_b = b.contains(key);
    if (!in_a || !in_b) return in_a == in_b;
    return a.at(key) == b.at(key);
}

}  // namespace

struct UpdateRun::State {
    std::string prefix;   // the channel every storage access of this run uses
    ordered_json remote;  // the channel's version record, an object
    ordered_json local;   // the installed record, an object (empty when unreadable)
    storage::RuntimeManifestResult runtime;  // fetched once, by the gate
    std::optional<std::string> rt_expected;  // what the runtime archive must match
    bool need_runtime = false;
    bool need_app = false;
    storage::AppManifestResult delivery;   // fetched once, checked before either step
    std::string delivery_time;             // verified, of the files delivered in this run
    std::optional<StagedDelivery> staged;  // verified application files, not yet moved
    StatusCb status_cb;
    ProgressCb progress_cb;

    ordered_json final_record() const;
};

// The channel record as published, without the members only the launcher writes (an
// unsigned signed_at could freeze every later update, a planted delivery_bound refuse
// them), then the verified signing time (this run's delivery, else the installed one)
// and whether the installed delivery is bound, in that order, last.
ordered_json UpdateRun::State::final_record() const {
    ordered_json record = remote;
    record.erase("signed_at");
    record.erase(storage::DELIVERY_BOUND);
    std::string signed_at = delivery_time;
    if (signed_at.empty()) signed_at = text_member(local, "signed_at");
    if (!signed_at.empty()) record["signed_at"] = signed_at;
    const auto installed_bound = local.find(storage::DELIVERY_BOUND);
    if (delivery.bound() || (installed_bound != local.end() && *installed_bound == true)) {
        record[storage::DELIVERY_BOUND] = true;
    }
    return record;
}

UpdateRun::UpdateRun(RunReports& window, InstallLayout layout, std::string id_token,
                     std::string email, OwnLauncher own)
    : window_(window),
      layout_(std::move(layout)),
      id_token_(std::move(id_token)),
      email_(std::move(email)),
      own_(std::move(own)) {}

void UpdateRun::_run_update() noexcept {
    try {
        // A commit left by an earlier run of this process (one that could neither
        // finish nor put back its moves) is settled before anything is decided.
        finish_staged_delivery(layout_);
        const launcher_log::Step run_step("update run");
        window_._set_status(texts::STATUS_CHECKING);

        State s = read_channel_and_records();
        if (s.remote.empty()) {
            start_without_record();
            return;
        }
        // The launcher itself first, best effort: whatever becomes of it, the run goes
        // on with the runtime and the application as it would without it.
        if (update_launcher(own_, s.remote, s.prefix, id_token_, layout_.data_dir, s.status_cb,
                            s.progress_cb)) {
            window_._set_status(texts::STATUS_CHECKING);
        }
        if (!runtime_gate(s)) return;
        decide_steps(s);
        if (!delivery_gate(s)) return;
        wait_for_application(s);
        if (s.need_runtime && !runtime_step(s)) return;
        if (s.need_app && !application_step(s)) return;
        record_and_launch(s);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        // Not a std::exception: the run still ends in the dialog, never in std::terminate.
        fail(texts::ERR_UNKNOWN);
    }
}

UpdateRun::State UpdateRun::read_channel_and_records() {
    State s;
    s.status_cb = [this](const std::string& text) { window_._set_status(text); };
    s.progress_cb = [this](std::int64_t done, std::int64_t total) {
        window_._set_progress(done, total);
    };

    s.prefix = storage::resolve_channel_prefix(id_token_, email_);
    s.remote = storage::get_remote_version(id_token_, s.prefix);
    if (!s.remote.is_object()) throw std::runtime_error(texts::ERR_VERSION_NOT_OBJECT);
    if (s.remote.empty() && s.prefix != storage::STORAGE_PREFIX) {
        // From here on every storage access of this run uses the stable channel.
        s.prefix = storage::STORAGE_PREFIX;
        s.remote = storage::get_remote_version(id_token_, s.prefix);
        if (!s.remote.is_object()) throw std::runtime_error(texts::ERR_VERSION_NOT_OBJECT);
    }

    launcher_log::event("channel: " + s.prefix);

    // Read once; a record that is not an object counts as unreadable.
    s.local = storage::get_installed_version(layout_);
    if (!s.local.is_object()) s.local = ordered_json::object();
    return s;
}

void UpdateRun::start_without_record() {
    if (!layout_.installation_present()) throw std::runtime_error(texts::ERR_NO_VERSION);
    storage::_sec_log(layout_.data_dir, texts::LOG_NO_VERSION);
    launcher_log::event("no version record: starting the installed version");
    launch(texts::STATUS_STARTING, LAUNCH_DELAY_MS);
}

// The signed runtime gate runs on every run with a channel record, whether or not
// anything needs updating.
bool UpdateRun::runtime_gate(State& s) {
    s.runtime = storage::fetch_signed_runtime_manifest(id_token_, s.prefix);
    storage::RuntimeGate gate = storage::runtime_gate(s.remote, s.runtime, s.prefix);
    storage::sec_log_lines(layout_.data_dir, gate.decision.log_lines);
    if (gate.decision.refused) {
        if (skip_and_launch(layout_.installation_present())) return false;
        throw UpdateRejected(gate.decision.reason);
    }
    s.rt_expected = std::move(gate.expected);
    return true;
}

void UpdateRun::decide_steps(State& s) {
    // A runtime without its marker was never unpacked whole (an unpacking cut short
    // or disturbed) and is installed again.
    s.need_runtime = !file_exists(layout_.python_exe()) || !file_exists(layout_.runtime_marker()) ||
                     !same_member(s.local, s.remote, "runtime_version");
    s.need_app =
        !file_exists(layout_.main_user_py()) || !same_member(s.local, s.remote, "app_version");
    launcher_log::event("versions: installed app=" + member_text(s.local, "app_version") +
                        " runtime=" + member_text(s.local, "runtime_version") +
                        "; offered app=" + member_text(s.remote, "app_version") +
                        " runtime=" + member_text(s.remote, "runtime_version"));
}

// Whenever anything is to be installed, the application manifest is fetched (once) and
// held to the installed record and to all else this run was offered, before the
// runtime step: nothing of a refused delivery is installed or recorded.
bool UpdateRun::delivery_gate(State& s) {
    if (!s.need_runtime && !s.need_app) return true;
    // A runtime that cannot be verified is refused before anything else is fetched.
    if (const storage::Decision runtime = storage::runtime_digest(s.need_runtime, s.rt_expected);
        runtime.refused) {
        return runtime_refused(runtime.reason);
    }

    s.delivery = storage::fetch_signed_manifest(id_token_, s.prefix, layout_.data_dir);
    try {
        const storage::ReleaseOffer offer{s.remote, s.runtime};
        check_delivery(layout_, s.delivery, s.local, s.prefix, &offer);
    } catch (const UpdateRejected& e) {
        storage::sec_log_lines(layout_.data_dir,
                               storage::application_step_refusal(e.what()).log_lines);
        if (skip_and_launch(layout_.installation_present())) return false;
        throw;
    }
    // A bound runtime comes with its files: the application step runs as well, so
    // that APP_DIR is that delivery's and the record may carry its signing time.
    if (s.delivery.bound()) s.need_app = true;
    return true;
}

bool UpdateRun::runtime_refused(const std::string& reason) {
    storage::sec_log_lines(layout_.data_dir, storage::runtime_step_refusal(reason).log_lines);
    if (skip_and_launch(layout_.installation_present())) return false;
    throw UpdateRejected(reason);
}

// Nothing is downloaded or replaced while the installed application runs: an
// update waits for it to exit, as long as it takes. The user sees why, and the
// window's close still ends the launcher (the run's worker is detached). A run
// that replaces nothing (nothing offered, or a runtime the runtime step refuses
// before fetching anything) does not wait; its launch starts no second copy.
void UpdateRun::wait_for_application(const State& s) {
    if (!s.need_runtime && !s.need_app) return;
    if (s.need_runtime && !s.rt_expected) return;

    platform::InstalledApplication app{layout_.python_exe(), layout_.main_user_py(), {}};
    if (s.need_runtime) app.replaced = {layout_.runtime_dir, layout_.python_exe()};
    if (s.need_app) app.replaced.push_back(layout_.main_user_py());

    platform::InUse in_use = platform::application_in_use(app);
    application_waited_for_ = true;
    if (in_use == platform::InUse::no) return;

    const launcher_log::Step step("wait for the application");
    window_._set_status(texts::STATUS_STILL_RUNNING);
    // Counted from the first probe that finds only held files, so that handles an
    // exiting application lets go of late get the whole time too.
    using Clock = std::chrono::steady_clock;
    constexpr Clock::time_point NOT_HELD = Clock::time_point::max();
    Clock::time_point held_until = NOT_HELD;
    while (in_use != platform::InUse::no) {
        if (in_use == platform::InUse::files) {
            const auto now = Clock::now();
            if (held_until == NOT_HELD) held_until = now + HELD_FILES_WAIT;
            if (now >= held_until) {
                launcher_log::event("files of the installation still held: the update goes on");
                return;
            }
        } else {
            held_until = NOT_HELD;
        }
        std::this_thread::sleep_for(APP_EXIT_POLL);
        in_use = platform::application_in_use(app);
    }
}

bool UpdateRun::runtime_step(State& s) {
    window_._set_progress(0, 100);
    try {
        const launcher_log::Step step("runtime");
        if (const storage::Decision runtime = storage::runtime_digest(true, s.rt_expected);
            runtime.refused) {
            throw UpdateRejected(runtime.reason);
        }

        // runtime_prefix moves only the archive; the manifest was read from the channel.
        std::string archive_prefix = text_member(s.remote, "runtime_prefix");
        if (archive_prefix.empty()) archive_prefix = s.prefix;
        install_runtime(layout_, id_token_, s.status_cb, s.progress_cb, archive_prefix,
                        *s.rt_expected);

        // Recorded at once so that a later refusal of the application step does not
        // cost another runtime download on the next start.
        ordered_json partial = s.local;
        partial["runtime_version"] = s.remote.contains("runtime_version")
                                         ? s.remote.at("runtime_version")
                                         : ordered_json("");
        storage::save_installed_version(layout_, partial);
    } catch (const UpdateRejected& e) {
        return runtime_refused(e.what());
    }
    return true;
}

bool UpdateRun::application_step(State& s) {
    window_._set_progress(0, 100);
    try {
        const launcher_log::Step step("app files");
        AppDelivery delivery =
            stage_app_files(layout_, id_token_, s.status_cb, s.progress_cb, s.prefix, s.delivery);
        s.delivery_time = std::move(delivery.signed_at);
        s.staged = std::move(delivery.staged);
    } catch (const UpdateRejected& e) {
        storage::sec_log_lines(layout_.data_dir,
                               storage::application_step_refusal(e.what()).log_lines);
        // Only the application entry file decides here: a runtime replaced earlier in
        // this run is complete and recorded.
        if (skip_and_launch(file_exists(layout_.main_user_py()))) return false;
        throw;
    }
    return true;
}

// With application files staged: the commit record (from here on a start that finds
// it finishes the delivery), the moves, the prune; then precompilation, the installed
// record and the staging folder's removal. A failed move puts every move back.
void UpdateRun::record_and_launch(State& s) {
    const ordered_json record = s.final_record();
    if (s.staged) {
        s.staged->record = record;
        write_commit_record(layout_, *s.staged);
        move_staged_files(layout_, *s.staged);
        prune_stale_files(layout_.app_dir, s.staged->served);
        s.status_cb(texts::STATUS_ALMOST_DONE);
    }
    if (s.need_runtime || s.need_app) {
        const launcher_log::Step step("precompile");
        precompile_bytecode(layout_, s.status_cb);
    }
    // A start with nothing to update writes nothing when both records already hold
    // these bytes; a committed delivery always ends with its record saved.
    if (s.staged || !final_record_on_disk(layout_, record)) save_final_record(layout_, record);
    if (s.staged) clear_staging(layout_);

    launch(texts::STATUS_STARTING, LAUNCH_DELAY_MS);
}

bool UpdateRun::skip_and_launch(bool can_start) {
    if (!can_start) return false;
    launcher_log::event("update skipped: starting the installed version");
    launch(texts::STATUS_SKIPPED, SKIP_LAUNCH_DELAY_MS);
    return true;
}

void UpdateRun::launch(const char* status, int delay_ms) {
    // Once the run has waited for the application, only its own children (the
    // precompiler's) can have run the runtime since, so it is not looked for again.
    if (!application_waited_for_ &&
        platform::application_in_use({layout_.python_exe(), layout_.main_user_py(), {}}) ==
            platform::InUse::process) {
        launcher_log::event("the application is already running: not started again");
        window_._set_status(texts::STATUS_ALREADY_RUNNING);
        window_._set_progress(100, 100);
        window_.post_close(ALREADY_RUNNING_CLOSE_DELAY_MS);
        return;
    }
    window_._set_status(status);
    window_._set_progress(100, 100);
    window_.post_launch(delay_ms);
}

// Called while the failure is being handled: a file-system or system error among
// them is described by its cause (failure_details); any other keeps `details`. The
// details may hold a server's text (a listed name, a version): what looks like a
// token or an e-mail address is redacted before the dialog shows it.
void UpdateRun::fail(const std::string& details) noexcept {
    try {
        std::string shown = details;
        if (const std::exception_ptr failure = std::current_exception()) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                shown = failure_details(e);
            } catch (...) {
                // Not a std::exception: it has no text of its own, and `details` stands.
            }
        }
        const std::string text = texts::UPDATE_FAILED_BEFORE_DETAILS + log_text::redacted(shown);
        launcher_log::event("shown: " + text);
        window_.post_error_dialog(text);
        window_.post_login_screen();
    } catch (...) {
        // Best effort: nothing is left to report to when the window cannot be reached.
    }
}

}  // namespace talvero::update
