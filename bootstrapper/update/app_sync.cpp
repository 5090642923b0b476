#include "update/app_sync.h"

#include "common/errors.h"
#include "common/json_form.h"
#include "common/unicode_text.h"
#include "platform/file_ops.h"
#include "platform/path_text.h"
#include "storage/manifests.h"
#include "storage/security_log.h"
#include "storage/storage_client.h"
#include "storage/version_records.h"
#include "update/path_length.h"
#include "update/safe_paths.h"
#include "update/staged_delivery.h"
#include "update/worker_pool.h"
#include "update_verify/update_verify.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace talvero::update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t DOWNLOAD_WORKERS = 8;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string utf8_string(const fs::path& p) {
    const std::u8string u = p.generic_u8string();
    return std::string(u.begin(), u.end());
}

// A name from outside as messages show it: control characters (a NUL among them)
// written as \u00XX, so that a message and a log line stay one readable line.
std::string shown_name(std::string_view name) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

void report_status(const StatusCb& status_cb, const std::string& text) {
    if (status_cb) {
        status_cb(text);
    }
}

// The installed record's signed_at as text; a hand-edited value that is not text is
// compared in its JSON form, a null or an absent one as "".
std::string installed_signed_at(const InstallLayout& layout) {
    const nlohmann::ordered_json rec = storage::get_installed_version(layout);
    if (!rec.is_object()) {
        return {};
    }
    const auto it = rec.find("signed_at");
    if (it == rec.end() || it->is_null()) {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// What every download task reads (fixed before the first one starts) and the one
// thing they change together, the progress counter.
struct SyncContext {
    SyncContext(const InstallLayout& l, std::string_view token, const ProgressCb& cb,
                std::string prefix, const nlohmann::ordered_json& files, std::int64_t n)
        : layout(l),
          id_token(token),
          progress_cb(cb),
          listing_prefix(std::move(prefix)),
          signed_files(files),
          total(n) {}

    const InstallLayout& layout;
    std::string_view id_token;
    const ProgressCb& progress_cb;
    std::string listing_prefix;
    const nlohmann::ordered_json& signed_files;
    const std::int64_t total;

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

// The skip test: true when dest holds exactly the signed content. Anything that
// keeps the file from being read as a regular file counts as "not current"; a FIFO
// or device in its place is not opened at all, since reading one may block forever.
bool is_current(const fs::path& dest, const std::string& expected_lower) {
    std::error_code ec;
    if (!fs::is_regular_file(dest, ec)) {
        return false;
    }
    try {
        return storage::sha256_file(dest) == expected_lower;
    } catch (const std::exception&) {
        return false;
    }
}

void _one(SyncContext& ctx, const std::string& storage_path) {
    const std::string_view name(storage_path);
    const std::string rel(
        name.starts_with(ctx.listing_prefix) ? name.substr(ctx.listing_prefix.size()) : name);

    const auto entry = ctx.signed_files.find(rel);
    if (entry == ctx.signed_files.end() || !entry->is_string() ||
        entry->get_ref<const std::string&>().empty()) {
        throw UpdateRejected("Fișierul „" + shown_name(rel) + "” nu apare în manifestul semnat.");
    }
    // A signed name is still a name from outside: it may only place the file inside
    // APP_DIR. Storage names outside the listing prefix fail here too.
    if (!name.starts_with(ctx.listing_prefix) || !is_safe_relative_path(rel)) {
        throw UpdateRejected("Fișierul „" + shown_name(rel) + "” are o cale nepermisă.");
    }
    const std::string& expected = entry->get_ref<const std::string&>();
    const fs::path dest = ctx.layout.app_dir / platform::path_from_text(rel);

    if (!is_current(dest, ascii_lower(expected))) {
        // Verified in the staging folder; APP_DIR changes only once every file passed.
        storage::download_file(storage::_storage_url(storage_path), staged_file(ctx.layout, rel),
                               ctx.id_token, nullptr, expected);
        ctx.file_staged(rel);
    }
    ctx.file_finished();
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

void prune_dir(const fs::path& dir, const std::string& rel_prefix,
               const std::set<std::u32string>& served_folded) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return;  // an unreadable directory is skipped
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return;
        }
        const fs::directory_entry& e = *it;
        const std::string name = utf8_string(e.path().filename());
        const std::string rel = rel_prefix + name;
        std::error_code kind_ec;
        if (e.is_directory(kind_ec)) {
            // Never entered through a link: a link could lead outside app_dir.
            if (name != "__pycache__" && !e.is_symlink(kind_ec)) {
                prune_dir(e.path(), rel + "/", served_folded);
            }
            continue;
        }
        bool kept = false;
        for (const char* keep : _PRUNE_KEEP) {
            kept = kept || name == keep;
        }
        if (kept) {
            continue;
        }
        const std::string lower_name = ascii_lower(name);
        bool deliverable = false;
        for (const char* ext : _PRUNE_EXTS) {
            deliverable = deliverable || lower_name.ends_with(ext);
        }
        if (!deliverable || served_folded.contains(folded_case(rel))) {
            continue;
        }
        try {
            platform::remove_path(e.path());
        } catch (const std::exception&) {
            // A file that cannot be removed stays.
        }
    }
}

}  // namespace

AppDelivery stage_app_files(const InstallLayout& layout, std::string_view id_token,
                            const StatusCb& status_cb, const ProgressCb& progress_cb,
                            std::string_view channel_prefix) {
    using storage::Outcome;
    const std::string channel(channel_prefix.empty() ? storage::STORAGE_PREFIX : channel_prefix);
    report_status(status_cb, "Getting the latest improvements…");

    const storage::AppManifestResult manifest =
        storage::fetch_signed_manifest(id_token, channel, layout.data_dir);

    std::string offered_signed_at;
    const bool has_identity = manifest.identity.is_object() && !manifest.identity.empty();
    if (has_identity) {
        offered_signed_at = text_member(manifest.identity, "signed_at");
        const std::string installed = installed_signed_at(layout);
        if (update_verify::este_retrogradare(offered_signed_at, installed)) {
            storage::_sec_log(layout.data_dir, "RETROGRADARE refuzată pe " + channel +
                                                   ": livrarea propusă e semnată " +
                                                   offered_signed_at + ", cea instalată " +
                                                   installed);
            throw UpdateRejected(
                "Versiunea de pe server este mai veche decât cea instalată. Instalarea a fost "
                "oprită.");
        }
    }
    // Once a signed delivery time is installed, a manifest that carries none could be
    // an older delivery with its meta_signature stripped: it cannot prove otherwise.
    if (!has_identity && manifest.outcome == Outcome::ok) {
        const std::string installed = installed_signed_at(layout);
        if (!trimmed(installed).empty()) {
            storage::_sec_log(layout.data_dir,
                              "RETROGRADARE posibilă refuzată pe " + channel +
                                  ": livrarea propusă nu are semnătură de versiune, cea "
                                  "instalată e semnată " +
                                  installed);
            throw UpdateRejected(
                "Versiunea de pe server nu are semnătură de versiune, deși cea instalată are "
                "(posibil downgrade). Instalarea a fost oprită.");
        }
    }
    if (manifest.outcome == Outcome::bad) {
        storage::_sec_log(layout.data_dir,
                          "manifest cu semnătură INVALIDĂ pe " + channel + " — update refuzat");
        throw UpdateRejected("Semnătura manifestului de update este invalidă.");
    }
    if (manifest.outcome != Outcome::ok) {
        storage::_sec_log(layout.data_dir,
                          "manifest semnat LIPSĂ pe " + channel + " — update refuzat");
        throw UpdateRejected("Manifestul semnat lipsește de pe server.");
    }
    require_destinations_fit(layout, channel, manifest.files);

    const std::string listing_prefix = channel + "/app/";
    const std::vector<std::string> names = storage::list_storage_files(listing_prefix, id_token);
    if (names.empty()) {
        throw std::runtime_error("No app files found at '" + listing_prefix +
                                 "' — check your connection and try again.");
    }

    StagingFolder staging(layout);
    SyncContext ctx(layout, id_token, progress_cb, listing_prefix, manifest.files,
                    static_cast<std::int64_t>(names.size()));
    {
        // Declared after ctx so that the workers are joined before ctx goes away,
        // whichever way this block is left.
        WorkerPool pool(DOWNLOAD_WORKERS);
        std::vector<std::future<void>> outcomes;
        outcomes.reserve(names.size());
        for (const std::string& name : names) {
            outcomes.push_back(pool.submit([&ctx, &name] { _one(ctx, name); }));
        }
        for (std::future<void>& outcome : outcomes) {
            try {
                outcome.get();
            } catch (...) {
                // The earliest failure in listing order: what has not started never
                // will, what runs is waited for, and the error leaves unchanged.
                pool.close();
                throw;
            }
        }
        pool.close();
    }

    AppDelivery delivery;
    delivery.signed_at = has_identity ? offered_signed_at : std::string();
    // Moved in name order, so that a failing move is met at the same place each time.
    delivery.staged.moves = std::move(ctx.staged);
    std::sort(delivery.staged.moves.begin(), delivery.staged.moves.end());
    for (const std::string& name : names) {
        delivery.staged.served.insert(name.substr(listing_prefix.size()));
    }
    staging.keep();
    return delivery;
}

std::string update_app_files(const InstallLayout& layout, std::string_view id_token,
                             const StatusCb& status_cb, const ProgressCb& progress_cb,
                             std::string_view channel_prefix) {
    const AppDelivery delivery =
        stage_app_files(layout, id_token, status_cb, progress_cb, channel_prefix);
    write_commit_record(layout, delivery.staged);
    move_staged_files(layout, delivery.staged);
    prune_stale_files(layout.app_dir, delivery.staged.served);
    clear_staging(layout);
    report_status(status_cb, "Almost done…");
    return delivery.signed_at;
}

void prune_stale_files(const fs::path& app_dir, const std::set<std::string>& served_rel) noexcept {
    try {
        // Letter case is ignored over whole characters: a case-insensitive file system
        // keeps a listed file or folder under its earlier name when a release changes
        // only its case ("ș" to "Ș"), and a listed file must never be removed.
        std::set<std::u32string> served_folded;
        for (const std::string& rel : served_rel) {
            served_folded.insert(folded_case(rel));
        }
        prune_dir(app_dir, "", served_folded);
    } catch (...) {
        // Best effort: a stale file left behind costs nothing but disk space.
    }
}

}  // namespace talvero::update
