#include "account/stale_exe.h"

#include "common/unicode_text.h"

#include <string>
#include <string_view>
#include <system_error>

namespace talvero::account {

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
