/*
 * Derives the folder and file paths from one base directory, checks for the entry files and
 * creates the install folder.
 */
#include "common/layout.h"

#include "platform/system.h"

#include <system_error>

namespace talvero {

InstallLayout InstallLayout::under(const std::filesystem::path& base) {
    InstallLayout l;
    l.install_dir = base / "TalveroUser";
    l.runtime_dir = l.install_dir / "runtime";
    l.app_dir = l.install_dir / "app";
    l.prefs_file = l.install_dir / "prefs.json";
    l.version_file = l.install_dir / "installed_version.json";
    // A sibling of the install folder, so removing base/TalveroUser leaves base/Talvero in place.
    l.data_dir = base / "Talvero";
    return l;
}

InstallLayout InstallLayout::from_environment() {
    return under(platform::base_directory());
}

bool InstallLayout::installation_present() const {
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as absent instead of
    // throwing.
    return std::filesystem::exists(python_exe(), ec) && std::filesystem::exists(main_user_py(), ec);
}

void create_install_dir(const InstallLayout& layout) {
    std::filesystem::create_directories(layout.install_dir);
    // Catches a path that exists as something other than a folder.
    if (!std::filesystem::is_directory(layout.install_dir)) {
        throw std::filesystem::filesystem_error("not a directory", layout.install_dir,
                                                std::make_error_code(std::errc::not_a_directory));
    }
}

}  // namespace talvero
