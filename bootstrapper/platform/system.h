// The system the launcher runs on: its folders, its own executable, the text line
// end, the OS version, local time and the environment.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::platform {

// APPDATA when the variable is set, else the user's home (profile) folder.
std::filesystem::path base_directory();

// Absolute path of the running executable.
std::filesystem::path running_executable();

// The platform's text line end: "\r\n" on Windows, "\n" elsewhere.
std::string_view text_line_end();

// The operating system's name, version and machine, as one line for a log
// ("Linux 6.1.0-18-amd64 x86_64", "Windows 10.0.19045"); "unknown" when it cannot tell.
std::string os_version() noexcept;

// The local calendar time of `t`. Throws std::runtime_error when the OS cannot tell.
std::tm local_time(std::time_t t);

// The calling process's environment as NAME=value entries, as the process found it:
// without the TZ that pin_local_time_zone set.
std::vector<std::string> current_environment();

// Where TZ is unset, sets it to the C library's default zone file, the zone it would
// read anyway: local time conversions then stop asking the file system for that file
// on every call (opening an archive converts the date of each of its entries). Only
// before any thread is started, as the first step of main. Nothing on Windows.
void pin_local_time_zone() noexcept;

// Whether two environment variable names are the same variable (Windows ignores
// letter case in them; POSIX does not).
bool same_variable_name(std::string_view a, std::string_view b);

// Returns env with NAME set to value, replacing every entry of the same name.
std::vector<std::string> with_variable(std::vector<std::string> env, std::string_view name,
                                       std::string_view value);

}  // namespace talvero::platform
