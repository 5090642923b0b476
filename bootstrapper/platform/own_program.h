// The launcher's own program file: the name its releases are published under, the
// kind of file it is, and how a newer build takes its place. Windows renames a
// running program but never replaces it, so there the program is first moved aside;
// POSIX replaces it in one step.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace talvero::platform {

struct ProgramRelease {
    const char* release_name;  // the object under {channel}/launcher/: "Talvero.exe", "talvero"
    const char* digest_key;    // its digest's member in launcher_manifest.json
};
ProgramRelease own_program_release() noexcept;

// Where a replaced program is kept until the next start removes it: "Talvero.old.exe"
// beside "Talvero.exe" (the name keeps its extension, so it still shows as a
// program), "talvero.old" beside "talvero".
std::filesystem::path old_program_path(const std::filesystem::path& program);

// Whether `file` is a program of the running launcher's kind: a PE image for x86-64
// (PE32+, an executable, not a DLL) on Windows; an ELF executable or position-
// independent executable of the running program's class, byte order and machine on
// POSIX. Reads the headers only (a few KiB at most); false on any error.
bool is_program_of_own_kind(const std::filesystem::path& file) noexcept;

// Puts `fresh` (a verified program in the same folder) in place of `program` and keeps
// the replaced one as `old`, removing whatever `old` held first. POSIX: `old` becomes a
// second name of the program (a hard link, a copy where none can be made), then
// `fresh` is renamed over `program`, so a whole program is at its path at every
// moment. Windows: `program` is renamed to `old`, then `fresh` to `program`; when the
// second rename fails, `old` is renamed back. Renames go through rename_path, with its
// retries. Throws std::filesystem::filesystem_error, `program` then being the program
// that was there. Returns how long the program's path stood empty (zero on POSIX).
std::chrono::microseconds replace_program(const std::filesystem::path& program,
                                          const std::filesystem::path& fresh,
                                          const std::filesystem::path& old);

// Windows: sets DisplayVersion of the per-user uninstall entry the installer writes
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Talvero) to `version`,
// when that entry exists and its InstallLocation is `program`'s folder (letter case
// ignored), so a copy of the program elsewhere leaves it alone. True when written.
// POSIX has no such entry: false. Never throws.
bool set_uninstall_display_version(const std::filesystem::path& program,
                                   std::string_view version) noexcept;

}  // namespace talvero::platform
