// Precompilation and the start of the application: both run the installed
// runtime's python.exe as a child process.
#include "update/launch.h"

#include "account/session.h"
#include "common/errors.h"
#include "common/launcher_log.h"
#include "common/texts_en.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system.h"

#include <filesystem>
#include <optional>
#include <system_error>

namespace talvero::update {

namespace fs = std::filesystem;

namespace {

fs::path full_path(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return ec ? p : abs;
}

// One compiler run, bounded by `limit`; a child past it is killed with its workers.
void compile_tree(const fs::path& python, const fs::path& target, std::chrono::milliseconds limit) {
    platform::ChildSpec spec;
    spec.program = python;
    spec.args = {"-m", "compileall", "-q", "-j", "0", platform::path_text(full_path(target))};
    spec.environment = platform::current_environment();
    platform::Child child = platform::start_process(spec);
    std::optional<int> ended;
    try {
        ended = child.wait_for(limit);
    } catch (const std::exception&) {
    }
    // The exit status is not looked at: a source with an error changes nothing.
    if (!ended) child.kill_and_wait();
}

}  // namespace

void precompile_bytecode(const InstallLayout& layout, const StatusCb& status_cb,
                         std::chrono::milliseconds limit) noexcept {
    try {
        const fs::path python = full_path(layout.python_exe());
        std::error_code ec;
        if (!fs::exists(python, ec)) return;
        for (const fs::path& target : {layout.runtime_dir / "Lib", layout.app_dir}) {
            if (!fs::is_directory(target, ec)) continue;
            try {
                if (status_cb) status_cb(texts::STATUS_OPTIMIZING);
            } catch (const std::exception&) {
                // A status that cannot be shown does not stop the compiler run.
            }
            try {
                compile_tree(python, target, limit);
            } catch (...) {
                // Best effort: the next target follows.
            }
        }
    } catch (...) {
        // Nothing here may stop the start.
    }
}

void launch_app(const InstallLayout& layout, std::string_view id_token,
                std::string_view refresh_token, std::string_view email, std::string_view uid) {
    const fs::path python = full_path(layout.python_exe());
    const fs::path entry = full_path(layout.main_user_py());
    std::error_code ec;
    if (!fs::exists(python, ec))
        throw FileNotFound("Runtime not found:\n" + platform::path_text(python));
    if (!fs::exists(entry, ec)) throw FileNotFound("App not found:\n" + platform::path_text(entry));

    platform::ChildSpec spec;
    spec.program = python;
    spec.args = {platform::path_text(entry)};
    spec.environment = account::application_environment(
        platform::current_environment(), layout.data_dir, id_token, refresh_token, email, uid);
    spec.outlive_parent = true;
    launcher_log::event("launch: " + platform::path_text(python) + " " + spec.args[0] + " in " +
                        platform::path_text(fs::current_path(ec)));
    // Not waited for and not watched; the handle only reaps it should it end
    // while the launcher still runs.
    const platform::Child child = platform::start_process(spec);
    launcher_log::event("launched: process " + std::to_string(child.id()));
}

}  // namespace talvero::update
