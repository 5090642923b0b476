#include "update/update_run.h"

#include "common/errors.h"
#include "common/json_form.h"
#include "common/launcher_log.h"
#include "storage/manifests.h"
#include "storage/version_records.h"
#include "update/app_sync.h"
#include "update/launch.h"
#include "update/runtime_install.h"

#include <filesystem>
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

// The text of a member when it is non-empty text, else empty.
std::string nonempty_text(const ordered_json& record, const char* key) {
    if (!record.is_object() || !record.contains(key)) return {};
    const ordered_json& v = record.at(key);
    return v.is_string() ? v.get<std::string>() : std::string{};
}

}  // namespace

UpdateRun::UpdateRun(UpdateWindow& window, InstallLayout layout, std::string id_token,
                     std::string email)
    : window_(window),
      layout_(std::move(layout)),
      id_token_(std::move(id_token)),
      email_(std::move(email)) {}

bool UpdateRun::_skip_update_and_launch() {
    if (!layout_.installation_present()) return false;
    launcher_log::event("update skipped: starting the installed version");
    window_._set_status(STATUS_SKIPPED);
    window_._set_progress(100, 100);
    window_.post_launch(SKIP_LAUNCH_DELAY_MS);
    return true;
}

void UpdateRun::_install_runtime_step(const ordered_json& remote, const std::string& prefix,
                                      const ordered_json& local,
                                      const std::optional<std::string>& rt_expected) {
    if (!rt_expected) throw UpdateRejected(ERR_MANIFEST_MISSING);

    // runtime_prefix moves only the archive; the manifest was read from the channel.
    std::string archive_prefix = nonempty_text(remote, "runtime_prefix");
    if (archive_prefix.empty()) archive_prefix = prefix;

    install_runtime(
        layout_, id_token_, [this](const std::string& text) { window_._set_status(text); },
        [this](std::int64_t done, std::int64_t total) { window_._set_progress(done, total); },
        archive_prefix, *rt_expected);

    // Recorded at once so that a later refusal of the application step does not cost
    // another runtime download on the next start.
    ordered_json partial = local.is_object() ? local : ordered_json::object();
    partial["runtime_version"] =
        remote.contains("runtime_version") ? remote.at("runtime_version") : ordered_json("");
    storage::save_installed_version(layout_, partial);
}

void UpdateRun::_run_update() noexcept {
    const auto fail = [this](const std::string& details) noexcept {
        try {
            const std::string text =
                "We couldn't finish updating Talvero.\nPlease check your internet connection "
                "and try again.\n\nDetails: " +
                details;
            launcher_log::event("shown: " + text);
            window_.post_error_dialog(text);
            window_.post_login_screen();
        } catch (...) {
            // Nothing is left to report to when the window itself cannot be reached.
        }
    };
    try {
        const launcher_log::Step run_step("update run");
        const storage::StatusCb status_cb = [this](const std::string& text) {
            window_._set_status(text);
        };
        const storage::ProgressCb progress_cb = [this](std::int64_t done, std::int64_t total) {
            window_._set_progress(done, total);
        };

        window_._set_status(STATUS_CHECKING);

        std::string prefix = storage::resolve_channel_prefix(id_token_, email_);
        ordered_json remote = storage::get_remote_version(id_token_, prefix);
        if (!remote.is_object()) throw std::runtime_error(ERR_VERSION_NOT_OBJECT);
        if (remote.empty() && prefix != storage::STORAGE_PREFIX) {
            // From here on every storage access of this run uses the stable channel.
            prefix = storage::STORAGE_PREFIX;
            remote = storage::get_remote_version(id_token_, prefix);
            if (!remote.is_object()) throw std::runtime_error(ERR_VERSION_NOT_OBJECT);
        }

        launcher_log::event("channel: " + prefix);

        // Read once; a record that is not an object counts as unreadable.
        ordered_json local = storage::get_installed_version(layout_);
        if (!local.is_object()) local = ordered_json::object();

        if (remote.empty()) {
            if (!layout_.installation_present()) throw std::runtime_error(ERR_NO_VERSION);
            storage::_sec_log(layout_.data_dir, LOG_NO_VERSION);
            launcher_log::event("no version record: starting the installed version");
            window_._set_status(STATUS_STARTING);
            window_._set_progress(100, 100);
            window_.post_launch(LAUNCH_DELAY_MS);
            return;
        }

        // The signed runtime gate runs on every run with a channel record, whether or
        // not anything needs updating.
        std::optional<std::string> rt_expected;
        const storage::RuntimeManifestResult rt =
            storage::fetch_signed_runtime_manifest(id_token_, prefix);
        if (rt.outcome == update_verify::Outcome::ok) {
            if (!matches_signed(remote, rt.fields, "runtime_version") ||
                !matches_signed(remote, rt.fields, "app_version")) {
                storage::_sec_log(
                    layout_.data_dir,
                    "version.json NU bate cu runtime_manifest semnat — version.json: app=" +
                        shown(remote, "app_version") + "/rt=" + shown(remote, "runtime_version") +
                        ", semnat: app=" + shown(rt.fields, "app_version") +
                        "/rt=" + shown(rt.fields, "runtime_version") + " — update refuzat");
                if (_skip_update_and_launch()) return;
                throw UpdateRejected(ERR_VERSION_MISMATCH);
            }
            const std::string sha = nonempty_text(rt.fields, "runtime_sha256");
            if (!sha.empty()) {
                rt_expected = sha;
            } else {
                rt_expected = nonempty_text(rt.fields, "runtime_version");
                storage::_sec_log(layout_.data_dir, LOG_NO_SHA256);
            }
        } else if (rt.outcome == update_verify::Outcome::bad) {
            storage::_sec_log(layout_.data_dir, "runtime_manifest cu semnătură INVALIDĂ pe " +
                                                    prefix + " — update refuzat");
            if (_skip_update_and_launch()) return;
            throw UpdateRejected(ERR_RUNTIME_SIGNATURE);
        }
        // "missing": an application-only update goes on; the runtime step refuses.

        // A runtime without its marker was never unpacked whole (an unpacking cut short
        // or disturbed) and is installed again.
        const bool need_runtime = !file_exists(layout_.python_exe()) ||
                                  !file_exists(layout_.runtime_marker()) ||
                                  !same_member(local, remote, "runtime_version");
        const bool need_app = !file_exists(layout_.main_user_py()) ||
                              !same_member(local, remote, "app_version");
        launcher_log::event("versions: installed app=" + shown(local, "app_version") +
                            " runtime=" + shown(local, "runtime_version") +
                            "; offered app=" + shown(remote, "app_version") +
                            " runtime=" + shown(remote, "runtime_version"));

        if (need_runtime) {
            window_._set_progress(0, 100);
            try {
                const launcher_log::Step step("runtime");
                _install_runtime_step(remote, prefix, local, rt_expected);
            } catch (const UpdateRejected& e) {
                storage::_sec_log(layout_.data_dir, std::string("runtime refuzat: ") + e.what());
                if (_skip_update_and_launch()) return;
                throw;
            }
        }

        std::string delivery_time;
        if (need_app) {
            window_._set_progress(0, 100);
            try {
                const launcher_log::Step step("app files");
                delivery_time = update_app_files(layout_, id_token_, status_cb, progress_cb, prefix);
            } catch (const UpdateRejected& e) {
                storage::_sec_log(layout_.data_dir, std::string("update refuzat: ") + e.what());
                // Only the application entry file decides here: a runtime replaced
                // earlier in this run is complete and recorded.
                if (file_exists(layout_.main_user_py())) {
                    launcher_log::event("update skipped: starting the installed version");
                    window_._set_status(STATUS_SKIPPED);
                    window_._set_progress(100, 100);
                    window_.post_launch(SKIP_LAUNCH_DELAY_MS);
                    return;
                }
                throw;
            }
        }

        if (need_runtime || need_app) {
            const launcher_log::Step step("precompile");
            precompile_bytecode(layout_, status_cb);
        }

        // The channel record keeps its member order; a signed_at added here comes last.
        ordered_json final_record = remote;
        std::string signed_at = delivery_time;
        if (signed_at.empty()) signed_at = nonempty_text(local, "signed_at");
        if (!signed_at.empty()) final_record["signed_at"] = signed_at;

        storage::save_installed_version(layout_, final_record);
        try {
            write_json_file_in_place(layout_.app_dir / ".installed_version.json", final_record);
        } catch (...) {
            // The copy is for the application's information only.
        }

        window_._set_status(STATUS_STARTING);
        window_._set_progress(100, 100);
        window_.post_launch(LAUNCH_DELAY_MS);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail(ERR_UNKNOWN);
    }
}

}  // namespace talvero::update
