#include "account/stale_exe.h"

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

}  // namespace

void _cleanup_stale_exe(PrefsStore& prefs, const fs::path& running_exe) noexcept {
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
        if (status.type() != fs::file_type::not_found) {
            // A directory is no stale executable: leave it and keep the key.
            if (fs::is_directory(status)) return;
            fs::remove(target, ec);
            if (ec) return;
        }
        prefs.remove_prefs({"cleanup_exe"});
    } catch (...) {
    }
}

}  // namespace talvero::account
