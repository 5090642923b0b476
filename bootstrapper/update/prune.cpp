#include "update/prune.h"

#include "common/unicode_text.h"
#include "platform/file_ops.h"

#include <exception>
#include <string_view>
#include <system_error>
#include <unordered_set>

namespace talvero::update {
namespace fs = std::filesystem;
namespace {

std::string utf8_string(const fs::path& p) {
    const std::u8string u = p.generic_u8string();
    return std::string(u.begin(), u.end());
}

void prune_dir(const fs::path& dir, const std::string& rel_prefix,
               const std::unordered_set<std::u32string>& served_folded) {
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
        for (const char* keep : PRUNE_KEEP) {
            kept = kept || name == keep;
        }
        if (kept) {
            continue;
        }
        const std::string lower_name = ascii_lower(name);
        bool deliverable = false;
        for (const char* ext : PRUNE_EXTS) {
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

void prune_stale_files(const fs::path& app_dir, const std::set<std::string>& served_rel) noexcept {
    try {
        // Letter case is ignored over whole characters: a case-insensitive file system
        // keeps a listed file or folder under its earlier name when a release changes
        // only its case ("ș" to "Ș"), and a listed file must never be removed.
        std::unordered_set<std::u32string> served_folded;
        served_folded.reserve(served_rel.size());
        for (const std::string& rel : served_rel) {
            served_folded.insert(folded_case(rel));
        }
        prune_dir(app_dir, "", served_folded);
    } catch (...) {
        // Best effort: a stale file left behind costs nothing but disk space.
    }
}

}  // namespace talvero::update
