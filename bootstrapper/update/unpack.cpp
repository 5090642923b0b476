#include "update/unpack.h"

#include "common/disk_space.h"
#include "common/unicode_text.h"
#include "platform/letter_case.h"
#include "update/safe_paths.h"
#include "update/zip_archive.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace talvero::update {
namespace fs = std::filesystem;
namespace {

// One file of the tree: the entry whose content it ends with, and the entries of the
// same name before it, read through for their checks only.
struct FileJob {
    std::uint64_t index;
    fs::path rel;  // as spelled by its first entry, under folders as first spelled
    bool owner_execute;
    std::vector<std::uint64_t> superseded;
};

struct Plan {
    std::vector<fs::path> folders;  // relative, each after its parent, in archive order
    std::vector<FileJob> files;     // in the order of their first entries
    std::uint64_t bytes = 0;        // declared sizes of the entries written
};

std::string utf8_of(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// What the file system takes for one name: letter case folded where it ignores it.
// Keys of a path join their components' keys with "/", which no component holds.
class Names {
public:
    explicit Names(bool ignore_case) : ignore_case_(ignore_case) {}

    std::u32string key(const std::u32string& parent_key, const fs::path& component) const {
        const std::string text = utf8_of(component);
        std::u32string k = parent_key;
        k += U'/';
        k += ignore_case_ ? folded_case(text) : code_points(text);
        return k;
    }

private:
    bool ignore_case_;
};

// The tree a one-thread unpack in archive order leaves, worked out from the names
// alone: which folders to make, which entry each file ends with, and the spelling
// that the first entry to name a file or folder gave it.
Plan plan_tree(const ZipArchive& archive, bool ignore_case) {
    const Names names(ignore_case);
    Plan plan;
    std::unordered_map<std::u32string, fs::path> spelled;  // key -> relative path
    std::unordered_set<std::u32string> folders_made;
    std::unordered_map<std::u32string, std::size_t> file_of;  // key -> index in plan.files
    std::vector<std::uint64_t> sizes;                         // of the planned entries

    const std::uint64_t count = archive.entry_count();
    for (std::uint64_t i = 0; i < count; ++i) {
        const ZipArchive::Entry entry = archive.entry(i);
        const fs::path rel = contained_entry_path(fs::path(), entry.name);
        if (rel.empty()) {
            continue;  // the name held nothing but separators, dots and a drive
        }
        const bool is_folder = entry.is_directory && !entry.is_symlink;
        std::vector<fs::path> parts(rel.begin(), rel.end());
        const fs::path file_name = is_folder ? fs::path() : parts.back();
        if (!is_folder) parts.pop_back();

        std::u32string key;
        fs::path at;
        for (const fs::path& part : parts) {
            key = names.key(key, part);
            at = spelled.try_emplace(key, at / part).first->second;
            if (folders_made.insert(key).second) plan.folders.push_back(at);
        }
        if (is_folder) continue;

        key = names.key(key, file_name);
        const fs::path& file_rel = spelled.try_emplace(key, at / file_name).first->second;
        const auto [job, is_new] = file_of.try_emplace(key, plan.files.size());
        if (is_new) {
            plan.files.push_back({i, file_rel, entry.owner_execute, {}});
            sizes.push_back(entry.size);
            continue;
        }
        FileJob& f = plan.files[job->second];
        f.superseded.push_back(f.index);
        f.index = i;
        // Never taken away: the one-thread unpack only ever adds the bit.
        f.owner_execute = f.owner_execute || entry.owner_execute;
        sizes[job->second] = entry.size;
    }
    for (const std::uint64_t s : sizes) {
        plan.bytes += std::min(s, std::numeric_limits<std::uint64_t>::max() - plan.bytes);
    }
    return plan;
}

// What the threads share: the next file to take, and the first failure met.
class Work {
public:
    Work(const fs::path& root, const Plan& plan) : root_(root), plan_(plan) {}

    // Takes files through `own`, a handle of this thread's alone, until none is left
    // or a thread has failed.
    void run(const ZipArchive& own) noexcept {
        std::size_t taken = 0;
        try {
            while (!failed_.load(std::memory_order_relaxed)) {
                taken = next_.fetch_add(1, std::memory_order_relaxed);
                if (taken >= plan_.files.size()) return;
                unpack_file(own, plan_.files[taken]);
            }
        } catch (...) {
            fail(taken, std::current_exception());
        }
    }

    // A handle that cannot be opened gives way to any file's own failure.
    void handle_failed(std::exception_ptr error) noexcept {
        fail(std::numeric_limits<std::size_t>::max(), std::move(error));
    }

    void rethrow_failure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void unpack_file(const ZipArchive& archive, const FileJob& job) {
        for (const std::uint64_t earlier : job.superseded) archive.check_entry(earlier);
        const fs::path dest = root_ / job.rel;
        archive.extract_to(job.index, dest, &budget_);
        if (job.owner_execute) {
            fs::permissions(dest, fs::perms::owner_exec, fs::perm_options::add);
        }
    }

    void fail(std::size_t job, std::exception_ptr error) noexcept {
        std::lock_guard lock(lock_);
        failed_.store(true, std::memory_order_relaxed);
        if (!failure_ || job < failed_job_) {
            failure_ = std::move(error);
            failed_job_ = job;
        }
    }

    const fs::path& root_;
    const Plan& plan_;
    SharedSpaceBudget budget_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex lock_;
    std::exception_ptr failure_;
    std::size_t failed_job_ = 0;
};

}  // namespace

UnpackOptions default_unpack_options() noexcept {
    return UnpackOptions{.threads = 0, .ignore_case = platform::file_names_ignore_case()};
}

unsigned unpack_threads(std::uint64_t bytes, std::size_t files) noexcept {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t by_size = 1 + bytes / (std::uint64_t{1} << 20);
    const std::uint64_t n = std::min<std::uint64_t>(
        {by_size, std::max<std::size_t>(files, 1), std::min(cores, MAX_UNPACK_THREADS)});
    return static_cast<unsigned>(n);
}

void unpack_archive(const fs::path& archive_file, const fs::path& root,
                    const UnpackOptions& options) {
    const ZipArchive archive(archive_file);
    const Plan plan = plan_tree(archive, options.ignore_case);

    fs::create_directories(root);
    for (const fs::path& folder : plan.folders) fs::create_directory(root / folder);

    const unsigned threads = options.threads != 0 ? std::min(options.threads, MAX_UNPACK_THREADS)
                                                  : unpack_threads(plan.bytes, plan.files.size());
    Work work(root, plan);
    // The helpers' handles are opened here, one after another, while the helpers
    // already started unpack. Opening a handle converts every entry's date with the
    // C library's mktime, which takes one lock of the whole process (and where TZ is
    // unset asks the file system about the local time zone each time): handles
    // opened by several threads at once would queue on it, entry by entry.
    std::vector<std::unique_ptr<ZipArchive>> handles;
    std::vector<std::thread> helpers;
    handles.reserve(threads);
    helpers.reserve(threads);
    for (unsigned t = 1; t < threads; ++t) {
        try {
            handles.push_back(std::make_unique<ZipArchive>(archive_file));
        } catch (...) {
            work.handle_failed(std::current_exception());
            break;
        }
        try {
            helpers.emplace_back([&work, handle = handles.back().get()] { work.run(*handle); });
        } catch (const std::system_error&) {
            // A thread the system will not start: the ones that did start, and this
            // one, share the files.
            break;
        }
    }
    work.run(archive);
    for (std::thread& t : helpers) t.join();
    work.rethrow_failure();
}

}  // namespace talvero::update
