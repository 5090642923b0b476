// Stand-ins for the delivered runtime and application, for tests that start them
// for real.
//
// python.exe (in the runtime folder) is a /bin/sh script that appends one line per
// invocation, its arguments joined by blanks, to python_calls.log beside itself,
// runs the given shell snippet, then execs the machine's python3 with its arguments.
// On Windows (and where WINDOWS_PYTHON_VARIABLE names it) it is the Windows
// stand-in (tests/support/python_standin), which logs its compileall calls the
// same way, records a start of main_user.py without running it, and takes no
// shell snippet.
//
// main_user.py writes a JSON record of how it was started: argv, cwd, env (the
// whole environment), pid, ppid, sid, pgid, and launcher_gone. The record goes to
// the file named by RECORD_VARIABLE, else to launch_record.json beside the script,
// written under a temporary name and renamed, so a reader never sees half of it.
// When LAUNCHER_PID_VARIABLE names a process id, the script first closes its
// inherited standard streams and waits (at most 30 s) until that process is no
// longer its parent; launcher_gone tells whether it saw that happen.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::test {

inline constexpr const char* RECORD_VARIABLE = "TALVERO_TEST_RECORD";
inline constexpr const char* LAUNCHER_PID_VARIABLE = "TALVERO_TEST_LAUNCHER_PID";
// Set to the Windows python.exe stand-in, install_python_standin installs that.
inline constexpr const char* WINDOWS_PYTHON_VARIABLE = "TALVERO_WINE_PYTHON";

// Writes runtime_dir/python.exe (executable); creates runtime_dir. Throws
// std::invalid_argument for a shell snippet where the stand-in is the Windows one.
void install_python_standin(const std::filesystem::path& runtime_dir,
                            std::string_view shell_before_exec = {});

// Writes a small standard library: runtime_dir/Lib with a module and a package.
void install_standin_lib(const std::filesystem::path& runtime_dir);

// Writes app_dir/main_user.py, the recording entry script; creates app_dir.
void install_recording_app(const std::filesystem::path& app_dir);

// The lines python_calls.log holds, in call order; empty when python.exe never ran.
std::vector<std::string> python_calls(const std::filesystem::path& runtime_dir);

// Waits (bounded) until the record file exists and reads it.
std::optional<nlohmann::json> wait_for_record(const std::filesystem::path& record,
                                              std::chrono::milliseconds limit);

// Writes a file (parents created) with the given bytes. Throws on failure.
void put_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace talvero::test
