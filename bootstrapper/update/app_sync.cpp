#include "update/app_sync.h"

#include "common/deployment.h"
#include "common/disk_space.h"
#include "common/errors.h"
#include "common/texts_en.h"
#include "common/unicode_text.h"
#include "platform/file_ops.h"
#include "platform/path_text.h"
#include "storage/manifests.h"
#include "storage/refusal_rules.h"
#include "storage/resumable_download.h"
#include "storage/security_log.h"
#include "storage/storage_client.h"
#include "storage/version_records.h"
#include "update/path_length.h"
#include "update/prune.h"
#include "update/safe_paths.h"
#include "update/staged_delivery.h"
#include "update/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace talvero::update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t DOWNLOAD_WORKERS = 8;

// The skip test: true when dest holds exactly the signed content. Anything that
// keeps the file from being read as a regular file counts as "not current"; a FIFO
// or device in its place is not opened at all, since reading one may block forever.
bool is_current(const fs::path& dest, const std::string& expected_lower) {
    std::error_code ec;
    if (!fs::is_regular_file(dest, ec)) {
        return false;
    }
    // The worker's own read buffer, kept for the pool's life (1 MiB each).
    std::vector<char> own;
    std::vector<char>* buffer = WorkerPool::worker_buffer();
    try {
        return storage::sha256_file(dest, buffer ? *buffer : own) == expected_lower;
    } catch (const std::exception&) {
        return false;
    }
}

// Hashing is the machine's own work, not the network's: one reader per processor,
// at least as many as download workers and at most 16.
std::size_t early_readers() noexcept {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, DOWNLOAD_WORKERS, 16);
}

// The skip tests of the signed files, started on readers of their own before the
// listing is fetched, so that reading the installed files overlaps the listing's
// round trips; each download task then takes its file's answer from here. Only
// files a task could test are tested: a non-empty signed digest, a name that stays
// inside APP_DIR. The readers take the tests in the manifest's order
// (WorkerPool::start_in_order). Reads only; the destructor stops the readers and
// waits for them.
class EarlySkipTests {
public:
    EarlySkipTests(const InstallLayout& layout, const nlohmann::ordered_json& files)
        : readers_(early_readers()) {
        std::vector<std::pair<fs::path, std::string>> wanted;
        wanted.reserve(files.size());
        for (const auto& entry : files.items()) {
            const nlohmann::ordered_json& digest = entry.value();
            if (!digest.is_string() || digest.get_ref<const std::string&>().empty() ||
                !is_safe_relative_path(entry.key()) || index_.contains(entry.key())) {
                continue;
            }
            index_.emplace(entry.key(), wanted.size());
            wanted.emplace_back(layout.app_dir / platform::path_from_text(entry.key()),
                                ascii_lower(digest.get_ref<const std::string&>()));
        }
        count_ = wanted.size();
        tests_ = std::make_unique<Test[]>(count_);
        for (std::size_t i = 0; i < count_; ++i) {
            tests_[i].dest = std::move(wanted[i].first);
            tests_[i].expected = std::move(wanted[i].second);
        }
        // Every test is in place before the first reader starts: none moves after.
        run_ = readers_.start_in_order(count_, [this](std::size_t i) { test(tests_[i]); });
    }

    EarlySkipTests(const EarlySkipTests&) = delete;
    EarlySkipTests& operator=(const EarlySkipTests&) = delete;

    // The early answer for rel, once its reader has it; nullopt for a file not tested
    // early (the task tests it itself).
    std::optional<bool> current(std::string_view rel) const {
        const auto found = index_.find(rel);
        if (found == index_.end()) return std::nullopt;
        const Test& test = tests_[found->second];
        test.done.wait(false, std::memory_order_acquire);
        return test.current;
    }

private:
    struct Test {
        fs::path dest;
        std::string expected;  // lower case
        bool current = false;
        std::atomic<bool> done{false};  // set once `current` holds the answer
    };

    // Never fails: a download task waits for every answer it asks for.
    static void test(Test& t) noexcept {
        try {
            t.current = is_current(t.dest, t.expected);
        } catch (...) {
            t.current = false;  // the task downloads the file
        }
        t.done.store(true, std::memory_order_release);
        t.done.notify_all();
    }

    std::unique_ptr<Test[]> tests_;
    std::size_t count_ = 0;
    std::unordered_map<std::string_view, std::size_t> index_;  // keys: the manifest's names
    WorkerPool readers_;
    // Last: stopped, and its running tests waited for, before the tests go away.
    std::unique_ptr<WorkerPool::InOrderRun> run_;
};

// What every download task reads (fixed before the first one starts) and the one
// thing they change together, the progress counter.
struct SyncContext {
    SyncContext(const InstallLayout& l, std::string_view token, const ProgressCb& cb,
                std::string prefix, const nlohmann::ordered_json& files, std::int64_t n)
        : layout(l), id_token(token), progress_cb(cb), listing_prefix(std::move(prefix)), total(n) {
        signed_index.reserve(files.size());
        for (const auto& entry : files.items()) signed_index.emplace(entry.key(), &entry.value());
    }

    const InstallLayout& layout;
    std::string_view id_token;
    const ProgressCb& progress_cb;
    std::string listing_prefix;
    // The signed map by name, for one look-up per task; its keys and values are those
    // of the manifest's map, which outlives the context.
    std::unordered_map<std::string_view, const nlohmann::ordered_json*> signed_index;
    const std::int64_t total;

    // The staging folder's volume, asked once per MiB that all workers write together.
    SharedSpaceBudget space;
    // What the files' names take in new/ (StagedDelivery::staged_suffix).
    std::string staged_suffix;
    // The skip tests made while the listing was fetched, where they were.
    const EarlySkipTests* early = nullptr;

    std::mutex counter_lock;
    std::int64_t counter = 0;
    // Relative paths of the files verified in the staging folder, waiting to be moved.
    std::vector<std::string> staged;

    void file_staged(const std::string& rel) {
        std::lock_guard lock(counter_lock);
        staged.push_back(rel);
    }

    void file_finished() {
        std::lock_guard lock(counter_lock);
        ++counter;
        // Called under the lock so reports never overlap and rise by one each time.
        if (progress_cb) {
            progress_cb(counter, total);
        }
    }
};

// A listed name's key into the signed map: without the listing prefix; a name outside
// it stays whole (and is refused by its task).
std::string relative_name(std::string_view name, std::string_view listing_prefix) {
    return std::string(name.starts_with(listing_prefix) ? name.substr(listing_prefix.size())
                                                        : name);
}

// Where a large file's download keeps its bytes: a name made of the relative path's
// 64-bit FNV-1a hash, short whatever the path (the record beside it names the object,
// so two paths that met on one name would only cost a download).
fs::path partial_file(const InstallLayout& layout, std::string_view rel) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : rel) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name;
    for (int shift = 60; shift >= 0; shift -= 4) name += HEX[(h >> shift) & 0xf];
    return partial_dir(layout) / (name + ".part");
}

void _one(SyncContext& ctx, const std::string& storage_path) {
    const std::string_view name(storage_path);
    const std::string rel = relative_name(name, ctx.listing_prefix);

    const auto found = ctx.signed_index.find(rel);
    const nlohmann::ordered_json* entry = found == ctx.signed_index.end() ? nullptr : found->second;
    // A signed name is still a name from outside: it may only place the file inside
    // APP_DIR. Storage names outside the listing prefix fail here too.
    const bool placeable = name.starts_with(ctx.listing_prefix) && is_safe_relative_path(rel);
    if (const storage::Decision file = storage::listed_file(rel, entry, placeable); file.refused) {
        throw UpdateRejected(file.reason);
    }
    const std::string& expected = entry->get_ref<const std::string&>();
    const fs::path dest = ctx.layout.app_dir / platform::path_from_text(rel);

    const std::optional<bool> tested_early = ctx.early ? ctx.early->current(rel) : std::nullopt;
    if (!(tested_early ? *tested_early : is_current(dest, ascii_lower(expected)))) {
        // Verified in the staging folder; APP_DIR changes only once every file passed.
        // The folder is this run's alone, so a file waits there under the name it was
        // downloaded to, and one that fails is removed. A large file is received in
        // the partial folder instead, where what came stays for the next run when
        // the download ends early, and is moved into the staging folder once whole.
        const storage::ResumableTarget target{
            .dest = staged_file(ctx.layout, rel, ctx.staged_suffix),
            .part = partial_file(ctx.layout, rel),
            .keep_above = storage::KEEP_FILES_ABOVE,
            .unkept_in_dest = true,
            .shown = dest};
        storage::download_resumable(storage::_storage_url(storage_path), target, ctx.id_token,
                                    nullptr, expected, &ctx.space);
        ctx.file_staged(rel);
    }
    ctx.file_finished();
}

// The suffix under which the signed files wait in new/ (StagedDelivery::staged_suffix):
// STAGED_SUFFIX, or with a number after it where a signed folder has a file's name
// with it ("d" beside "d.part/f.py"), letter case ignored as a Windows file system
// ignores it.
std::string staged_suffix_for(const nlohmann::ordered_json& files) {
    std::unordered_set<std::u32string> folders;
    for (const auto& entry : files.items()) {
        const std::string& rel = entry.key();
        for (std::size_t slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1)) {
            folders.insert(folded_case(std::string_view(rel).substr(0, slash)));
        }
    }
    // A folder rules out at most one suffix (its name ends in only one way in one), so
    // one of the first (number of folders + 1) suffixes is free.
    for (std::size_t n = 0;; ++n) {
        const std::string suffix = STAGED_SUFFIX + (n == 0 ? std::string() : std::to_string(n));
        bool free = true;
        for (const auto& entry : files.items()) {
            free = free && !folders.contains(folded_case(entry.key() + suffix));
        }
        if (free) return suffix;
    }
}

// The staging folder of one call: whatever an earlier process left there is first
// finished (a committed delivery) or cleared, and the folder is cleared again when
// the call fails, unless kept for the commit.
class StagingFolder {
public:
    explicit StagingFolder(const InstallLayout& layout) : layout_(layout) {
        finish_staged_delivery(layout_);
        if (fs::exists(staging_dir(layout_) / "commit.json")) {
            throw std::runtime_error(
                "An earlier update of the application files could not be finished: " +
                platform::path_text(staging_dir(layout_)) + " is still in use.");
        }
        platform::remove_tree(staging_dir(layout_));
    }
    ~StagingFolder() {
        if (!kept_) clear_staging(layout_);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    void keep() { kept_ = true; }

private:
    const InstallLayout& layout_;
    bool kept_ = false;
};

// Downloads and verifies, into the staging folder, every file of a checked manifest
// whose content differs from its signed digest; APP_DIR is not touched.
AppDelivery stage_files(const InstallLayout& layout, std::string_view id_token,
                        const ProgressCb& progress_cb, const std::string& channel,
                        const storage::AppManifestResult& manifest) {
    const std::string suffix = staged_suffix_for(manifest.files);
    require_destinations_fit(layout, channel, manifest.files, suffix);

    const std::string listing_prefix = channel + "/app/";
    // Not where an earlier process committed a delivery: finishing it (below) changes
    // APP_DIR first.
    std::optional<EarlySkipTests> early;
    std::error_code no_commit;
    if (!fs::exists(staging_dir(layout) / "commit.json", no_commit) && !no_commit) {
        early.emplace(layout, manifest.files);
    }
    std::vector<std::string> names = storage::list_storage_files(listing_prefix, id_token);
    if (names.empty()) {
        throw std::runtime_error("No app files found at '" + listing_prefix +
                                 "' — check your connection and try again.");
    }

    // The signed map is the delivery: a signed file the listing leaves out is fetched
    // by its name after the listed ones, so that none is missing or pruned.
    std::set<std::string> listed_rel;
    for (const std::string& name : names) {
        listed_rel.insert(relative_name(name, listing_prefix));
    }
    for (const auto& entry : manifest.files.items()) {
        if (!listed_rel.contains(entry.key())) {
            names.push_back(listing_prefix + entry.key());
        }
    }

    // Partials of files this delivery does not sign, or under another digest, go.
    std::error_code no_partials;
    if (fs::exists(partial_dir(layout), no_partials)) {
        std::map<std::string, std::string> wanted;
        for (const auto& entry : manifest.files.items()) {
            if (entry.value().is_string()) {
                wanted.emplace(storage::_storage_url(listing_prefix + entry.key()),
                               entry.value().get<std::string>());
            }
        }
        storage::remove_stale_partials(partial_dir(layout), wanted);
    }

    StagingFolder staging(layout);
    SyncContext ctx(layout, id_token, progress_cb, listing_prefix, manifest.files,
                    static_cast<std::int64_t>(names.size()));
    ctx.staged_suffix = suffix;
    if (early) ctx.early = &*early;
    {
        // Declared after ctx so that the workers are joined before ctx goes away,
        // whichever way this block is left.
        WorkerPool pool(DOWNLOAD_WORKERS);
        // The earliest failure in task order: no file starts after a failure, those
        // running are waited for, and the error leaves unchanged.
        pool.run_in_order(names.size(), [&ctx, &names](std::size_t i) { _one(ctx, names[i]); });
    }

    AppDelivery delivery;
    delivery.signed_at = storage::verified_signing_time(manifest);
    // Moved in name order, so that a failing move is met at the same place each time.
    delivery.staged.moves = std::move(ctx.staged);
    delivery.staged.staged_suffix = ctx.staged_suffix;
    std::sort(delivery.staged.moves.begin(), delivery.staged.moves.end());
    for (const std::string& name : names) {
        delivery.staged.served.insert(name.substr(listing_prefix.size()));
    }
    staging.keep();
    return delivery;
}

}  // namespace

void check_delivery(const InstallLayout& layout, const storage::AppManifestResult& manifest,
                    const nlohmann::ordered_json& installed, std::string_view channel_prefix,
                    const storage::ReleaseOffer* offer) {
    const storage::Decision decision = storage::application_manifest(
        manifest, installed, channel_prefix, offer, deployment().require_bound_delivery);
    storage::sec_log_lines(layout.data_dir, decision.log_lines);
    if (decision.refused) throw UpdateRejected(decision.reason);
}

fs::path partial_dir(const InstallLayout& layout) {
    fs::path dir = layout.app_dir;
    dir += ".partial";
    return dir;
}

AppDelivery stage_app_files(const InstallLayout& layout, std::string_view id_token,
                            const StatusCb& status_cb, const ProgressCb& progress_cb,
                            std::string_view channel_prefix,
                            const storage::AppManifestResult& checked) {
    const std::string channel(channel_prefix.empty() ? storage::STORAGE_PREFIX : channel_prefix);
    report_status(status_cb, texts::STATUS_GETTING_IMPROVEMENTS);
    return stage_files(layout, id_token, progress_cb, channel, checked);
}

std::string update_app_files(const InstallLayout& layout, std::string_view id_token,
                             const StatusCb& status_cb, const ProgressCb& progress_cb,
                             std::string_view channel_prefix) {
    const std::string channel(channel_prefix.empty() ? storage::STORAGE_PREFIX : channel_prefix);
    report_status(status_cb, texts::STATUS_GETTING_IMPROVEMENTS);
    const storage::AppManifestResult manifest =
        storage::fetch_signed_manifest(id_token, channel, layout.data_dir);
    check_delivery(layout, manifest, storage::get_installed_version(layout), channel, nullptr);
    const AppDelivery delivery = stage_files(layout, id_token, progress_cb, channel, manifest);
    write_commit_record(layout, delivery.staged);
    move_staged_files(layout, delivery.staged);
    prune_stale_files(layout.app_dir, delivery.staged.served);
    clear_staging(layout);
    report_status(status_cb, texts::STATUS_ALMOST_DONE);
    return delivery.signed_at;
}

}  // namespace talvero::update
