#include "update/runtime_install.h"

#include "common/texts_en.h"
#include "platform/file_ops.h"
#include "platform/output_file.h"
#include "storage/resumable_download.h"
#include "storage/storage_client.h"
#include "storage/version_records.h"
#include "update/unpack.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace talvero::update {
namespace fs = std::filesystem;
namespace {

fs::path with_suffix(const fs::path& p, const char* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// runtime is only ever a complete tree: the old one until the first rename, the new
// one after the second. When the second rename fails the old one is put back, so the
// call leaves runtime as it found it; only a process that ends between the two
// renames (or a put-back that fails too) leaves it absent, with the old one in
// runtime.old for the start-up repair.
void swap_in(const fs::path& runtime_new, const fs::path& runtime, const fs::path& runtime_old) {
    std::error_code ec;
    const bool had_runtime = fs::exists(fs::symlink_status(runtime, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot read", runtime, ec);
    }
    // A hold on the new tree (an antivirus scanning what was just unpacked) would fail
    // the second rename after the first, and the put-back could meet the same hold on
    // runtime.old: so the call waits it out, or fails, while runtime is still untouched.
    platform::wait_until_renamable(runtime_new);
    if (had_runtime) platform::rename_path(runtime, runtime_old);
    try {
        platform::rename_path(runtime_new, runtime);
    } catch (...) {
        if (had_runtime) {
            try {
                platform::rename_path(runtime_old, runtime);
            } catch (const std::exception&) {
                // Best effort: the first failure is the one reported; runtime.old stays for
                // the start-up repair.
            }
        }
        throw;
    }
}

}  // namespace

void install_runtime(const InstallLayout& layout, std::string_view id_token,
                     const StatusCb& status_cb, const ProgressCb& progress_cb,
                     std::string_view prefix, std::string_view expected_hash) {
    const std::string archive_prefix(prefix.empty() ? storage::STORAGE_PREFIX : prefix);
    const fs::path archive_file = layout.install_dir / "runtime.zip";
    const fs::path runtime_new = with_suffix(layout.runtime_dir, ".new");
    const fs::path runtime_old = with_suffix(layout.runtime_dir, ".old");

    report_status(status_cb, texts::STATUS_DOWNLOADING);
    // Whatever an earlier download kept goes on from where it stopped, unless it was
    // of another archive or is too old.
    const std::string url = storage::_storage_url(archive_prefix + "/runtime/runtime.zip");
    const storage::ResumableTarget target{.dest = archive_file,
                                          .part = with_suffix(archive_file, ".part"),
                                          // read once and deleted before the flush below
                                          .durable = false};
    storage::discard_stale_partial(target.part, url, expected_hash);
    storage::download_resumable(url, target, id_token, progress_cb, expected_hash);

    report_status(status_cb, texts::STATUS_INSTALLING);
    // Best effort: whatever stays makes the unpacking or the first rename fail below.
    platform::remove_tree(runtime_new);
    platform::remove_tree(runtime_old);

    try {
        unpack_archive(archive_file, runtime_new);
    } catch (...) {
        // A half-unpacked tree is of no use to a later attempt, which starts over,
        // and after a full disk it holds the space the user needs back.
        platform::remove_tree(runtime_new);
        throw;
    }
    // The archive is of no use once unpacked in full (every installation fetches it
    // again), so it goes before the file-system flush, which then never writes it.
    platform::remove_path(archive_file);
    // Last, once the unpacked files are on the disk (the record saved after the swap
    // says they are installed): only a tree unpacked in full carries the marker.
    platform::sync_file_system(runtime_new);
    platform::OutputFile marker(runtime_new / layout.runtime_marker().filename());
    marker.sync();
    marker.close();

    swap_in(runtime_new, layout.runtime_dir, runtime_old);

    platform::remove_tree(runtime_old);

    report_status(status_cb, texts::STATUS_ALMOST_DONE);
}

}  // namespace talvero::update
