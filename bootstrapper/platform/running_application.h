// Whether the installed application is running, so that an update never replaces
// the runtime or the files of an application in use and a second copy is never
// started over a running one.
#pragma once

#include <filesystem>
#include <vector>

namespace talvero::platform {

struct InstalledApplication {
    std::filesystem::path runtime_exe;   // RUNTIME_DIR/python.exe
    std::filesystem::path entry_script;  // APP_DIR/main_user.py
    // Files and folders an update renames or replaces. On Windows one that another
    // program holds open without sharing its deletion cannot be replaced; on POSIX
    // an open file never stops a rename, and these are not looked at.
    std::vector<std::filesystem::path> replaced;
};

enum class InUse {
    no,
    process,  // a process of the application runs
    files,    // no such process was found, but files of `replaced` are held open
};

// Windows: a process whose image is runtime_exe (full paths, letter case ignored),
// else a file or folder of `replaced` that cannot be opened for deletion because it
// is held (a sharing or lock violation). POSIX: a process whose executable, or one
// of whose first three arguments, is runtime_exe or entry_script (a relative
// argument read against the process's working folder). The launcher's own process
// never counts, nor a process it is not allowed to inspect. Never throws: what
// cannot be read counts as not in use.
InUse application_in_use(const InstalledApplication& app) noexcept;

}  // namespace talvero::platform
