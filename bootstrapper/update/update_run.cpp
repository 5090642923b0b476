#include "update/update_run.h"

#include "common/errors.h"
#include "common/failure_text.h"
#include "common/json_form.h"
#include "common/launcher_log.h"
#include "storage/manifests.h"
#include "storage/security_log.h"
#include "storage/version_records.h"
#include "update/app_sync.h"
#include "update/launch.h"
#include "update/runtime_install.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace talvero::update {

namespace {

using nlohmann::ordered_json;

constexpr const char* STATUS_CHECKING = "Checking for updates…";
constexpr const char* STATUS_STARTING = "Starting Talvero…";
constexpr const char* STATUS_SKIPPED = "Update skipped — starting your current version…";

constexpr int LAUNCH_DELAY_MS = 500;
constexpr int SKIP_LAUNCH_DELAY_MS = 800;

constexpr const char* ERR_NO_VERSION =
    "Nu pot descărca versiunea aplicației. Verifică internetul și încearcă din nou.";
constexpr const char* ERR_VERSION_MISMATCH =
    "Versiunea de pe server nu se potrivește cu manifestul semnat (posibil downgrade). "
    "Instalarea a fost oprită.";
constexpr const char* ERR_RUNTIME_SIGNATURE =
    "Semnătura manifestului de runtime este invalidă. Instalarea a fost oprită.";
constexpr const char* ERR_MANIFEST_MISSING = "Manifestul semnat lipsește de pe server.";
// A channel record that parses but is not an object cannot be compared with anything.
constexpr const char* ERR_VERSION_NOT_OBJECT = "The server's version.json is not a JSON object.";
// For a failure that carries no message of its own.
constexpr const char* ERR_UNKNOWN = "Unknown error.";

constexpr const char* LOG_NO_VERSION =
    "version.json inaccesibil — pornesc versiunea instalată, fără update";
constexpr const char* LOG_NO_SHA256 =
    "runtime_manifest semnat fără sha256 (deploy fără rebuild) — zip verificat doar cu "
    "hash-ul scurt";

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

// A record member against a signed field (always text): a member the record lacks
// never equals it.
bool matches_signed(const ordered_json& record, const ordered_json& signed_fields,
                    const char* key) {
    return record.contains(key) && signed_fields.contains(key) &&
           record.at(key) == signed_fields.at(key);
}

// Text of a member for a log line: text as it stands, an absent member as empty
// text, any other value as its compact JSON.
std::string shown(const ordered_json& record, const char* key) {
    if (!record.is_object() || !record.contains(key)) return {};
    const ordered_json& v = record.at(key);
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

struct UpdateRun::State {
    std::string prefix;   // the channel every storage access of this run uses
    ordered_json remote;  // the channel's version record, an object
    ordered_json local;   // the installed record, an object (empty when unreadable)
    std::optional<std::string> rt_expected;  // what the runtime archive must match
    bool need_runtime = false;
    bool need_app = false;
    std::string delivery_time;  // of the application files delivered in this run
    StatusCb status_cb;
    ProgressCb progress_cb;
};

UpdateRun::UpdateRun(UpdateWindow& window, InstallLayout layout, std::string id_token,
                     std::string email)
    : window_(window),
      layout_(std::move(layout)),
      id_token_(std::move(id_token)),
      email_(std::move(email)) {}

void UpdateRun::_run_update() noexcept {
    try {
        const launcher_log::Step run_step("update run");
        window_._set_status(STATUS_CHECKING);

        State s = read_channel_and_records();
        if (s.remote.empty()) {
            start_without_record();
            return;
        }
        if (!runtime_gate(s)) return;
        decide_steps(s);
        if (s.need_runtime && !runtime_step(s)) return;
        if (s.need_app && !application_step(s)) return;
        record_and_launch(s);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail(ERR_UNKNOWN);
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
    if (!s.remote.is_object()) throw std::runtime_error(ERR_VERSION_NOT_OBJECT);
    if (s.remote.empty() && s.prefix != storage::STORAGE_PREFIX) {
        // From here on every storage access of this run uses the stable channel.
        s.prefix = storage::STORAGE_PREFIX;
        s.remote = storage::get_remote_version(id_token_, s.prefix);
        if (!s.remote.is_object()) throw std::runtime_error(ERR_VERSION_NOT_OBJECT);
    }

    launcher_log::event("channel: " + s.prefix);

    // Read once; a record that is not an object counts as unreadable.
    s.local = storage::get_installed_version(layout_);
    if (!s.local.is_object()) s.local = ordered_json::object();
    return s;
}

void UpdateRun::start_without_record() {
    if (!layout_.installation_present()) throw std::runtime_error(ERR_NO_VERSION);
    storage::_sec_log(layout_.data_dir, LOG_NO_VERSION);
    launcher_log::event("no version record: starting the installed version");
    launch(STATUS_STARTING, LAUNCH_DELAY_MS);
}

// The signed runtime gate runs on every run with a channel record, whether or not
// anything needs updating.
bool UpdateRun::runtime_gate(State& s) {
    const storage::RuntimeManifestResult rt =
        storage::fetch_signed_runtime_manifest(id_token_, s.prefix);
    if (rt.outcome == storage::Outcome::ok) {
        if (!matches_signed(s.remote, rt.fields, "runtime_version") ||
            !matches_signed(s.remote, rt.fields, "app_version")) {
            storage::_sec_log(
                layout_.data_dir,
                "version.json NU bate cu runtime_manifest semnat — version.json: app=" +
                    shown(s.remote, "app_version") + "/rt=" + shown(s.remote, "runtime_version") +
                    ", semnat: app=" + shown(rt.fields, "app_version") +
                    "/rt=" + shown(rt.fields, "runtime_version") + " — update refuzat");
            if (skip_and_launch(layout_.installation_present())) return false;
            throw UpdateRejected(ERR_VERSION_MISMATCH);
        }
        const std::string sha = text_member(rt.fields, "runtime_sha256");
        if (!sha.empty()) {
            s.rt_expected = sha;
        } else {
            s.rt_expected = text_member(rt.fields, "runtime_version");
            storage::_sec_log(layout_.data_dir, LOG_NO_SHA256);
        }
    } else if (rt.outcome == storage::Outcome::bad) {
        storage::_sec_log(layout_.data_dir, "runtime_manifest cu semnătură INVALIDĂ pe " +
                                                s.prefix + " — update refuzat");
        if (skip_and_launch(layout_.installation_present())) return false;
        throw UpdateRejected(ERR_RUNTIME_SIGNATURE);
    }
    // "missing": an application-only update goes on; the runtime step refuses.
    return true;
}

void UpdateRun::decide_steps(State& s) {
    // A runtime without its marker was never unpacked whole (an unpacking cut short
    // or disturbed) and is installed again.
    s.need_runtime = !file_exists(layout_.python_exe()) || !file_exists(layout_.runtime_marker()) ||
                     !same_member(s.local, s.remote, "runtime_version");
    s.need_app =
        !file_exists(layout_.main_user_py()) || !same_member(s.local, s.remote, "app_version");
    launcher_log::event("versions: installed app=" + shown(s.local, "app_version") +
                        " runtime=" + shown(s.local, "runtime_version") +
                        "; offered app=" + shown(s.remote, "app_version") +
                        " runtime=" + shown(s.remote, "runtime_version"));
}

bool UpdateRun::runtime_step(State& s) {
    window_._set_progress(0, 100);
    try {
        const launcher_log::Step step("runtime");
        if (!s.rt_expected) throw UpdateRejected(ERR_MANIFEST_MISSING);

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
        storage::_sec_log(layout_.data_dir, std::string("runtime refuzat: ") + e.what());
        if (skip_and_launch(layout_.installation_present())) return false;
        throw;
    }
    return true;
}

bool UpdateRun::application_step(State& s) {
    window_._set_progress(0, 100);
    try {
        const launcher_log::Step step("app files");
        s.delivery_time =
            update_app_files(layout_, id_token_, s.status_cb, s.progress_cb, s.prefix);
    } catch (const UpdateRejected& e) {
        storage::_sec_log(layout_.data_dir, std::string("update refuzat: ") + e.what());
        // Only the application entry file decides here: a runtime replaced earlier in
        // this run is complete and recorded.
        if (skip_and_launch(file_exists(layout_.main_user_py()))) return false;
        throw;
    }
    return true;
}

void UpdateRun::record_and_launch(const State& s) {
    if (s.need_runtime || s.need_app) {
        const launcher_log::Step step("precompile");
        precompile_bytecode(layout_, s.status_cb);
    }

    // The channel record keeps its member order; a signed_at added here comes last.
    ordered_json final_record = s.remote;
    std::string signed_at = s.delivery_time;
    if (signed_at.empty()) signed_at = text_member(s.local, "signed_at");
    if (!signed_at.empty()) final_record["signed_at"] = signed_at;

    storage::save_installed_version(layout_, final_record);
    try {
        write_json_file_in_place(layout_.app_dir / ".installed_version.json", final_record);
    } catch (...) {
        // The copy is for the application's information only.
    }

    launch(STATUS_STARTING, LAUNCH_DELAY_MS);
}

bool UpdateRun::skip_and_launch(bool can_start) {
    if (!can_start) return false;
    launcher_log::event("update skipped: starting the installed version");
    launch(STATUS_SKIPPED, SKIP_LAUNCH_DELAY_MS);
    return true;
}

void UpdateRun::launch(const char* status, int delay_ms) {
    window_._set_status(status);
    window_._set_progress(100, 100);
    window_.post_launch(delay_ms);
}

// Called while the failure is being handled: a file-system or system error among
// them is described by its cause (failure_details); any other keeps `details`.
void UpdateRun::fail(const std::string& details) noexcept {
    try {
        std::string shown = details;
        if (const std::exception_ptr failure = std::current_exception()) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                shown = failure_details(e);
            } catch (...) {
            }
        }
        const std::string text =
            "We couldn't finish updating Talvero.\nPlease check your internet connection "
            "and try again.\n\nDetails: " +
            shown;
        launcher_log::event("shown: " + text);
        window_.post_error_dialog(text);
        window_.post_login_screen();
    } catch (...) {
        // Nothing is left to report to when the window itself cannot be reached.
    }
}

}  // namespace talvero::update
