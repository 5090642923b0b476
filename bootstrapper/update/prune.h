// The prune of APP_DIR: deliverable files that no delivery serves any more go.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace talvero::update {

// The endings of the files a delivery brings (letter case ignored), and the files of
// the application folder that are never removed whatever their ending.
inline constexpr const char* PRUNE_EXTS[] = {".py", ".png", ".jpg", ".jpeg", ".ico", ".svg"};
inline constexpr const char* PRUNE_KEEP[] = {".installed_version.json", "prefs.json"};

// Removes deliverable files of app_dir that served_rel (relative paths with "/")
// does not list, letter case ignored over whole characters. Never fails.
void prune_stale_files(const std::filesystem::path& app_dir,
                       const std::set<std::string>& served_rel) noexcept;

}  // namespace talvero::update
