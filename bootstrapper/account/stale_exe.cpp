#include "account/stale_exe.h"

#include <cctype>
#include <cwchar>
#include <locale>
#include <string>
#include <system_error>

namespace talvero::account {

namespace {

namespace fs = std::filesystem;

fs::path absolute_normal(const fs::path& p) {
    return fs::absolute(p).lexically_normal();
}

// The code points of a path's UTF-8 text. A byte outside a valid sequence
// stands for itself as U+DC80 + byte, so every byte string has a decoding.
std::u32string code_points(const std::u8string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = b < 0x80           ? 1
                                : (b >> 5) == 0x6  ? 2
                                : (b >> 4) == 0xE  ? 3
                                : (b >> 3) == 0x1E ? 4
                                                   : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            valid = (c >> 6) == 0x2;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (valid) {
            out.push_back(cp);
            i += len;
        } else {
            out.push_back(0xDC80 + b);
            i += 1;
        }
    }
    return out;
}

// Letter case folded over whole code points, so that "Ștefan" and "ștefan" name
// the same folder as they do on Windows. Takes the case tables of the UTF-8 C
// locale when the system has one, else the classic locale's.
std::u32string fold_case(const fs::path& p) {
    std::locale locale = std::locale::classic();
    try {
        locale = std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
    }
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(locale);
    std::u32string text = code_points(p.u8string());
    for (auto& cp : text) {
        if (cp <= static_cast<char32_t>(WCHAR_MAX)) {
            cp = static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(cp)));
        }
    }
    return text;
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

void _cleanup_stale_exe(PrefsStore& prefs, const fs::path& running_exe,
                        const InstallLayout& layout) noexcept {
    try {
        const auto record = prefs.load_prefs();
        const auto key = record.find("cleanup_exe");
        if (key == record.end() || !key->is_string()) return;
        const auto named = key->get<std::string>();
        if (named.empty()) return;

        // Without our own path we cannot rule out deleting ourselves.
        if (running_exe.empty()) return;
        const fs::path target =
            absolute_normal(fs::path(std::u8string(named.begin(), named.end())));
        if (same_file_name(target, running_exe)) return;

        std::error_code ec;
        const auto status = fs::symlink_status(target, ec);
        if (status.type() == fs::file_type::none) return;  // could not tell
        // Anything other than an old launcher stays where it is; the key goes, as
        // no later start would find more to do with it.
        if (status.type() != fs::file_type::not_found &&
            plausible_old_launcher(target, status, layout)) {
            fs::remove(target, ec);
            if (ec) return;  // in use or denied: the key stays for the next start
        }
        prefs.remove_prefs({"cleanup_exe"});
    } catch (...) {
    }
}

}  // namespace talvero::account
