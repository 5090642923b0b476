#include "startup/stale_exe.h"

#include "common/json_form.h"
#include "common/unicode_text.h"
#include "platform/file_ops.h"
#include "platform/path_text.h"

#include <cctype>
#include <string>
#include <string_view>
#include <system_error>

namespace talvero::startup {

namespace {

namespace fs = std::filesystem;

fs::path absolute_normal(const fs::path& p) {
    return fs::absolute(p).lexically_normal();
}

// Letter case folded over whole characters, so that "Ștefan" and "ștefan" name
// the same folder as they do on Windows.
std::u32string fold_case(const fs::path& p) {
    const std::u8string text = p.u8string();
    return folded_case(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

bool same_file_name(const fs::path& a, const fs::path& b) {
    return fold_case(absolute_normal(a)) == fold_case(absolute_normal(b));
}

// `path` is `folder` or lies below it, comparing whole components with letter
// case folded; both absolute and normalised.
bool lexically_inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (part.empty()) continue;  // the empty last component of "dir/"
        if (p == path.end() || fold_case(*p) != fold_case(part)) return false;
        ++p;
    }
    return true;
}

// Inside by name, or once links in either path are resolved.
bool inside(const fs::path& path, const fs::path& folder) {
    if (lexically_inside(path, absolute_normal(folder))) return true;
    std::error_code ec;
    const fs::path real_path = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path real_folder = fs::weakly_canonical(folder, ec);
    return !ec && lexically_inside(real_path, real_folder);
}

// The name ends in ".exe" in any letter case, after at least one other character.
bool exe_name(const fs::path& path) {
    const std::u8string name = path.filename().u8string();
    if (name.size() <= 4) return false;
    std::u8string tail = name.substr(name.size() - 4);
    for (auto& c : tail) c = static_cast<char8_t>(std::tolower(static_cast<unsigned char>(c)));
    return tail == u8".exe";
}

// What an earlier launcher could have left: a regular file (no folder, no link)
// named as an executable, outside the folders of this installation and its data.
bool plausible_old_launcher(const fs::path& target, fs::file_status status,
                            const InstallLayout& layout) {
    return fs::is_regular_file(status) && exe_name(target) && !inside(target, layout.install_dir) &&
           !inside(target, layout.data_dir);
}

}  // namespace

void _cleanup_stale_exe(account::PrefsStore& prefs, const fs::path& running_exe,
                        const InstallLayout& layout) noexcept {
    try {
        // The key lives in prefs.json; the credential store keeps only the refresh
        // token, so it is not asked here, and its first answer can come while the
        // window is built.
        const auto record = prefs.load_file_prefs();
        const std::string named = text_member(record, "cleanup_exe");
        if (named.empty()) return;

        // Without our own path we cannot rule out deleting ourselves.
        if (running_exe.empty()) return;
        const fs::path target = absolute_normal(platform::path_from_text(named));
        if (same_file_name(target, running_exe)) return;

        std::error_code ec;
        const auto status = fs::symlink_status(target, ec);
        if (status.type() == fs::file_type::none) return;  // could not tell
        // Anything other than an old launcher stays where it is; the key goes, as
        // no later start would find more to do with it.
        if (status.type() != fs::file_type::not_found &&
            plausible_old_launcher(target, status, layout)) {
            // Still in use or denied after the wait: the error ends the clean-up below
            // and the key stays for the next start.
            platform::remove_path(target);
        }
        prefs.remove_prefs({"cleanup_exe"});
    } catch (...) {
        // Best effort: the clean-up never stops the start.
    }
}

}  // namespace talvero::startup
