#include "update/startup_repair.h"

#include "common/launcher_log.h"
#include "platform/file_ops.h"
#include "storage/resumable_download.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace talvero::update {
namespace fs = std::filesystem;
namespace {

fs::path with_suffix(const fs::path& p, const char* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// Errors count as "not there": the repair then does nothing with the path.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// A tree unpacked in full: it carries the marker that unpacking writes last.
bool whole_runtime(const fs::path& tree, const InstallLayout& layout) {
    return is_folder(tree) && present(tree / layout.runtime_marker().filename());
}

// Puts a runtime back into RUNTIME_DIR; false when none could be.
bool restore_runtime(const InstallLayout& layout, const fs::path& runtime_new,
                     const fs::path& runtime_old) {
    for (const fs::path& source : {runtime_new, runtime_old}) {
        if (source == runtime_new ? !whole_runtime(source, layout) : !is_folder(source)) continue;
        try {
            platform::rename_path(source, layout.runtime_dir);
            launcher_log::event("runtime restored from " + source.filename().string());
            return true;
        } catch (const std::exception& e) {
            launcher_log::event(std::string("cannot restore the runtime: ") + e.what());
        }
    }
    return false;
}

// Files directly in INSTALL_DIR that a download or an unpacking left: the runtime
// archive and every partial download but one kept with its record, written within
// PARTIAL_MAX_AGE, for the next download to go on with (the runtime step removes it
// when it is for another archive).
std::vector<fs::path> leftover_files(const fs::path& install_dir) {
    std::vector<fs::path> out{install_dir / "runtime.zip"};
    std::error_code ec;
    for (fs::directory_iterator it(install_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".part") continue;
        std::error_code age_ec;
        const bool kept = fs::exists(storage::record_of(p), age_ec) &&
                          fs::file_time_type::clock::now() - fs::last_write_time(p, age_ec) <=
                              storage::PARTIAL_MAX_AGE &&
                          !age_ec;
        if (!kept) {
            out.push_back(p);
            out.push_back(storage::record_of(p));
        }
    }
    return out;
}

}  // namespace

void repair_install_at_start(const InstallLayout& layout) noexcept {
    // Best effort as a whole: an error anywhere ends the repair, and the next start
    // (or the runtime step of this run) does what is left.
    try {
        const fs::path runtime_new = with_suffix(layout.runtime_dir, ".new");
        const fs::path runtime_old = with_suffix(layout.runtime_dir, ".old");
        const bool runtime_there =
            present(layout.runtime_dir) || restore_runtime(layout, runtime_new, runtime_old);
        if (runtime_there) {
            // Kept while runtime is missing: it may be all that is left of one.
            platform::remove_tree(runtime_old);
            if (whole_runtime(layout.runtime_dir, layout)) platform::remove_tree(runtime_new);
        }
        for (const fs::path& file : leftover_files(layout.install_dir)) {
            platform::remove_tree(file);
        }
    } catch (...) {
        // Best effort: what is left is done by the next start or this run's runtime step.
    }
}

}  // namespace talvero::update
