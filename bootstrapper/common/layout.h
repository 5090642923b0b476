// Where the launcher keeps its installation and where the application keeps its
// data. Computed once at start and handed to the code that needs it, so tests can
// place it under a temporary folder.
#pragma once

#include <filesystem>

namespace talvero {

struct InstallLayout {
    std::filesystem::path install_dir;   // INSTALL_DIR   base/TalveroUser
    std::filesystem::path runtime_dir;   // RUNTIME_DIR   INSTALL_DIR/runtime
    std::filesystem::path app_dir;       // APP_DIR       INSTALL_DIR/app
    std::filesystem::path prefs_file;    // PREFS_FILE    INSTALL_DIR/prefs.json
    std::filesystem::path version_file;  // VERSION_FILE  INSTALL_DIR/installed_version.json
    std::filesystem::path data_dir;      // DATA_DIR      base/Talvero

    // The layout under a given base directory.
    static InstallLayout under(const std::filesystem::path& base);

    // The layout under the platform's base directory (APPDATA, else home).
    static InstallLayout from_environment();

    std::filesystem::path python_exe() const { return runtime_dir / "python.exe"; }
    std::filesystem::path main_user_py() const { return app_dir / "main_user.py"; }
    // Written into the runtime as the last step of unpacking: a runtime without it is
    // not whole (an unpacking that was cut short) and is installed again.
    std::filesystem::path runtime_marker() const { return runtime_dir / ".runtime_whole"; }

    // The file whose OS lock keeps to one launcher per install folder.
    std::filesystem::path lock_file() const { return install_dir / "launcher.lock"; }

    // Both entry files exist, tested afresh on every call.
    bool installation_present() const;
};

// Creates INSTALL_DIR with its parents; an existing one is left untouched.
// Throws std::filesystem::filesystem_error when it cannot be created.
void create_install_dir(const InstallLayout& layout);

}  // namespace talvero
