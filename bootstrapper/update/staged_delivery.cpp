#include "update/staged_delivery.h"

#include "common/json_form.h"
#include "common/launcher_log.h"
#include "platform/file_ops.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "storage/version_records.h"
#include "update/prune.h"
#include "update/safe_paths.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace talvero::update {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace {

constexpr const char* COMMIT_RECORD = "commit.json";

std::function<void(std::string_view)>& observer() {
    static std::function<void(std::string_view)> o;
    return o;
}

fs::path new_root(const InstallLayout& layout) {
    return staging_dir(layout) / "new";
}
fs::path old_root(const InstallLayout& layout) {
    return staging_dir(layout) / "old";
}
fs::path commit_record_file(const InstallLayout& layout) {
    return staging_dir(layout) / COMMIT_RECORD;
}

// "", STAGED_SUFFIX, or STAGED_SUFFIX and a number: never a separator or "..".
bool is_staged_suffix(std::string_view s) {
    if (s.empty()) return true;
    if (!s.starts_with(STAGED_SUFFIX)) return false;
    s.remove_prefix(std::string_view(STAGED_SUFFIX).size());
    return s.size() <= 9 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when `file` holds exactly `text`; reads at most one byte more than it.
bool holds_exactly(const fs::path& file, const std::string& text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string held(text.size() + 1, '\0');
    in.read(held.data(), static_cast<std::streamsize>(held.size()));
    if (in.bad()) return false;
    held.resize(static_cast<std::size_t>(in.gcount()));
    return held == text;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The commit record as written by write_commit_record; nullopt when it is absent,
// cut short or names anything outside APP_DIR.
std::optional<StagedDelivery> read_commit_record(const InstallLayout& layout) {
    const std::optional<ordered_json> rec = read_json_file(commit_record_file(layout));
    if (!rec || !rec->is_object()) return std::nullopt;
    const auto moves = rec->find("move");
    const auto served = rec->find("served");
    if (moves == rec->end() || !moves->is_array() || served == rec->end() || !served->is_array()) {
        return std::nullopt;
    }
    StagedDelivery d;
    // A record without the member is an earlier launcher's: its files wait in new/
    // under their own names.
    const auto suffix = rec->find("staged_suffix");
    if (suffix == rec->end()) {
        d.staged_suffix.clear();
    } else if (!suffix->is_string() || !is_staged_suffix(suffix->get<std::string>())) {
        return std::nullopt;
    } else {
        d.staged_suffix = suffix->get<std::string>();
    }
    for (const ordered_json& m : *moves) {
        if (!m.is_string() || !is_safe_relative_path(m.get_ref<const std::string&>())) {
            return std::nullopt;
        }
        d.moves.push_back(m.get<std::string>());
    }
    for (const ordered_json& s : *served) {
        if (!s.is_string()) return std::nullopt;
        d.served.insert(s.get<std::string>());
    }
    const auto record = rec->find("installed_record");
    if (record != rec->end() && !record->is_null()) {
        if (!record->is_object()) return std::nullopt;
        d.record = *record;
    }
    return d;
}

// Every folder from `dir` up to and including `top`, for flushing their entries.
void add_folders_up_to(const fs::path& dir, const fs::path& top, std::set<fs::path>& out) {
    for (fs::path p = dir;; p = p.parent_path()) {
        out.insert(p);
        if (p == top || p == p.parent_path() || !p.native().starts_with(top.native())) break;
    }
}

// One commit's moves, and what it takes to put them back.
class Mover {
public:
    Mover(const InstallLayout& layout, std::string staged_suffix)
        : app_(layout.app_dir),
          new_(new_root(layout)),
          old_(old_root(layout)),
          suffix_(std::move(staged_suffix)) {}

    // A staged file already gone from new/ was moved by an earlier, interrupted
    // commit: the record is written only once every staged file is in new/.
    void move(const std::string& rel) {
        const fs::path rel_path = platform::path_from_text(rel);
        const fs::path src = staged(rel_path);
        const fs::path dest = app_ / rel_path;
        // Counted as made from here on: put_back reads from the disk how far it came.
        done_.push_back(rel);
        touched_.insert(dest.parent_path());
        if (!present(src)) return;
        commit_point("move " + rel);
        make_folders(rel_path.parent_path(), rel);
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(dest, ec);
        if (fs::exists(st)) {
            // A folder in a file's place may hold what is not ours to move; anything
            // else there (a file, a link, a FIFO) is set aside as itself.
            if (fs::is_directory(st)) {
                throw std::runtime_error("cannot replace " + platform::path_text(dest) +
                                         ": a folder is in its place");
            }
            const fs::path aside = old_ / rel_path;
            fs::create_directories(aside.parent_path());
            platform::rename_path(dest, aside);
        }
        platform::rename_path(src, dest);
    }

    // Forces the folders moved into (and those holding new folders) to the disk.
    void flush() const {
        for (const fs::path& dir : touched_) platform::sync_directory(dir);
    }

    // Puts every move back, newest first, and removes the folders made for them;
    // false when something could not be put back.
    bool put_back() noexcept {
        bool whole = true;
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
            try {
                const fs::path rel_path = platform::path_from_text(*it);
                const fs::path dest = app_ / rel_path;
                const fs::path aside = old_ / rel_path;
                if (present(dest) && !present(staged(rel_path))) {
                    platform::rename_path(dest, staged(rel_path));
                }
                if (present(aside)) platform::rename_path(aside, dest);
            } catch (const std::exception& e) {
                launcher_log::event("cannot put back " + *it + ": " + e.what());
                whole = false;
            }
        }
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            try {
                platform::remove_path(*it);
            } catch (...) {
                // Best effort: a folder left empty costs nothing; the files are what must
                // be as before.
            }
        }
        return whole;
    }

private:
    fs::path staged(const fs::path& rel_path) const {
        fs::path p = new_ / rel_path;
        p += suffix_;
        return p;
    }

    // APP_DIR and the folders of rel_dir under it, made where missing; a component that is
    // there but is not a folder (a file, a link) fails the move. Each folder is looked
    // at once per commit: the files of one folder follow each other.
    void make_folders(const fs::path& rel_dir, const std::string& rel) {
        if (ready_.contains(rel_dir.native())) return;
        std::vector<fs::path> chain{app_};
        for (const fs::path& part : rel_dir) chain.push_back(chain.back() / part);
        for (const fs::path& at : chain) {
            std::error_code ec;
            const fs::file_status st = fs::symlink_status(at, ec);
            if (!fs::exists(st)) {
                fs::create_directory(at);
                created_.push_back(at);
                touched_.insert(at.parent_path());
            } else if (!fs::is_directory(st)) {
                throw std::runtime_error("cannot place " + rel + ": " + platform::path_text(at) +
                                         " is not a folder");
            }
        }
        ready_.insert(rel_dir.native());
    }

    fs::path app_, new_, old_;
    std::string suffix_;
    std::vector<std::string> done_;
    std::vector<fs::path> created_;
    std::set<fs::path> touched_;
    std::unordered_set<fs::path::string_type> ready_;  // rel_dir of make_folders, done
};

}  // namespace

fs::path staging_dir(const InstallLayout& layout) {
    fs::path p = layout.app_dir;
    p += ".staging";
    return p;
}

fs::path staged_file(const InstallLayout& layout, std::string_view rel, std::string_view suffix) {
    return staged_file(new_root(layout), rel, suffix);
}

fs::path staged_file(const fs::path& new_dir, std::string_view rel, std::string_view suffix) {
    fs::path p = new_dir / platform::path_from_text(rel);
    p += platform::path_from_text(suffix);
    return p;
}

fs::path staged_new_dir(const InstallLayout& layout) {
    return new_root(layout);
}

void write_commit_record(const InstallLayout& layout, const StagedDelivery& delivery) {
    const fs::path dir = staging_dir(layout);
    const fs::path file = commit_record_file(layout);
    fs::path tmp = file;
    tmp += ".tmp";
    try {
        commit_point("commit");
        fs::create_directories(dir);  // absent when every file was current
        // The staged files and their names in new/ must be on the disk before a
        // record that relies on them: one flush of the file system where the OS has
        // it, which takes the folders' entries with it. Where it has not, each file
        // was flushed as it was downloaded, and their folders are flushed here. With
        // none staged there is nothing of this delivery's to flush, and a flush of
        // the whole volume would wait for whatever other programs have written.
        if (!delivery.moves.empty()) platform::sync_file_system(dir);
        std::set<fs::path> folders{dir};
        if (platform::flush_each_file()) {
            for (const std::string& rel : delivery.moves) {
                add_folders_up_to(staged_file(layout, rel).parent_path(), dir, folders);
            }
        }
        for (const fs::path& f : folders) platform::sync_directory(f);

        ordered_json rec = ordered_json::object();
        rec["move"] = delivery.moves;
        rec["staged_suffix"] = delivery.staged_suffix;
        rec["served"] = delivery.served;
        rec["installed_record"] = delivery.record ? *delivery.record : ordered_json(nullptr);
        const std::string text = to_launcher_json(rec);
        platform::OutputFile out(tmp);
        out.write(text);
        out.sync();
        out.close();
        platform::rename_path(tmp, file);
        platform::sync_directory(dir);
    } catch (...) {
        clear_staging(layout);
        throw;
    }
}

void move_staged_files(const InstallLayout& layout, const StagedDelivery& delivery) {
    Mover mover(layout, delivery.staged_suffix);
    try {
        for (const std::string& rel : delivery.moves) mover.move(rel);
        mover.flush();
    } catch (const std::exception& e) {
        launcher_log::event(
            std::string("moving the application files failed, putting them back: ") + e.what());
        if (mover.put_back()) {
            clear_staging(layout);
        }
        throw;
    }
    launcher_log::event("moved " + std::to_string(delivery.moves.size()) +
                        " application files into place");
}

void save_final_record(const InstallLayout& layout, const ordered_json& record) {
    commit_point("record");
    storage::save_installed_version(layout, record);
    try {
        write_json_file_in_place(layout.app_dir / ".installed_version.json", record);
    } catch (...) {
        // Best effort: the copy is for the application's information only.
    }
}

bool final_record_on_disk(const InstallLayout& layout, const ordered_json& record) noexcept {
    try {
        const std::string text = to_launcher_json(record);
        return holds_exactly(layout.version_file, text) &&
               holds_exactly(layout.app_dir / ".installed_version.json", text);
    } catch (...) {
        return false;  // best effort: saving again is then merely not skipped
    }
}

void clear_staging(const InstallLayout& layout) noexcept {
    try {
        // The record first: a folder left half removed is then merely cleared again.
        platform::remove_path(commit_record_file(layout));
    } catch (...) {
        return;  // best effort: a record that stays keeps the delivery for the next start
    }
    platform::remove_tree(staging_dir(layout));
}

void finish_staged_delivery(const InstallLayout& layout) noexcept {
    try {
        if (!present(staging_dir(layout))) return;
        const std::optional<StagedDelivery> delivery = read_commit_record(layout);
        if (!delivery) {
            platform::remove_tree(staging_dir(layout));
            launcher_log::event("cleared an unfinished download of application files");
            return;
        }
        launcher_log::event("finishing a committed delivery of application files");
        move_staged_files(layout, *delivery);
        prune_stale_files(layout.app_dir, delivery->served);
        if (delivery->record) save_final_record(layout, *delivery->record);
        clear_staging(layout);
    } catch (const std::exception& e) {
        // Best effort: a commit record that stays is finished by the next start.
        launcher_log::event(std::string("cannot finish the committed delivery: ") + e.what());
    }
}

void set_commit_observer(std::function<void(std::string_view)> o) {
    observer() = std::move(o);
}

void commit_point(std::string_view point) {
    if (observer()) observer()(point);
}

}  // namespace talvero::update
