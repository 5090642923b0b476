/*
 * Installs a fake python.exe, a tiny library and a recording main_user.py into folders a test
 * chooses, then reads back what they leave behind. The install functions must run before the
 * program under test starts them. Afterwards python_calls reads the log of invocations, and
 * wait_for_record polls for the JSON record, which may appear after the launcher has already
 * exited.
 */
#include "runtime_standin.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace talvero::test {

namespace fs = std::filesystem;

namespace {

// A process whose parent exits gets a new parent, so a changed getppid() shows that the launcher
// is gone. This holds only if the named process is the direct parent; for another id the loop ends
// at once and launcher_gone is true.
constexpr const char* MAIN_USER_PY = R"PY(import json, os, sys, time

here = os.path.dirname(os.path.abspath(__file__))
out = os.environ.get("TALVERO_TEST_RECORD") or os.path.join(here, "launch_record.json")
launcher = os.environ.get("TALVERO_TEST_LAUNCHER_PID")
gone = False
if launcher:
    # Whoever started us may wait on these streams; let them go first.
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    deadline = time.monotonic() + 30
    while os.getppid() == int(launcher) and time.monotonic() < deadline:
        time.sleep(0.02)
    gone = os.getppid() != int(launcher)
record = {
    "argv": sys.argv,
    "cwd": os.getcwd(),
    "env": dict(os.environ),
    "pid": os.getpid(),
    "ppid": os.getppid(),
    "sid": os.getsid(0),
    "pgid": os.getpgid(0),
    "launcher_gone": gone,
}
with open(out + ".tmp", "w", encoding="utf-8") as f:
    json.dump(record, f)
os.replace(out + ".tmp", out)
)PY";

}  // namespace

void put_file(const fs::path& file, std::string_view bytes) {
    // A bare file name has an empty parent path, for which there is no folder to create.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so the check has to follow it to notice a write that
    // fails only then, as on a full disk.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void install_python_standin(const fs::path& runtime_dir, std::string_view shell_before_exec) {
    // Windows programs, and runs of update_harness.exe under Wine, start the Windows
    // stand-in, which runs no shell snippet.
    const char* windows = std::getenv(WINDOWS_PYTHON_VARIABLE);
#ifdef _WIN32
    if (!windows || !*windows) windows = TALVERO_PYTHON_STANDIN_EXE;
#endif
    // A variable that is set but empty counts as unset, here and in the Windows fallback above.
    if (windows && *windows) {
        if (!shell_before_exec.empty()) {
            throw std::invalid_argument("the Windows python.exe stand-in runs no shell snippet");
        }
        fs::create_directories(runtime_dir);
        fs::copy_file(windows, runtime_dir / "python.exe", fs::copy_options::overwrite_existing);
        return;
    }
    // The call is logged before the snippet runs, so a snippet that exits or hangs still leaves
    // its line.
    std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/python_calls.log\"\n";
    script += shell_before_exec;
    // Without this line end, a snippet "sleep 1" would run into the next line as "sleep 1exec
    // python3".
    if (!shell_before_exec.empty() && shell_before_exec.back() != '\n') script += '\n';
    // exec replaces the shell and keeps its process id, so the launcher stays python3's direct
    // parent, as the wait in main_user.py needs.
    script += "exec python3 \"$@\"\n";
    const fs::path exe = runtime_dir / "python.exe";
    put_file(exe, script);
    // Replaces the mode with 0750: a newly written file is not executable by itself.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void install_standin_lib(const fs::path& runtime_dir) {
    put_file(runtime_dir / "Lib" / "standin_alpha.py", "def alpha():\n    return 1\n");
    put_file(runtime_dir / "Lib" / "standin_pkg" / "__init__.py", "");
    put_file(runtime_dir / "Lib" / "standin_pkg" / "beta.py", "BETA = 2\n");
}

void install_recording_app(const fs::path& app_dir) {
    put_file(app_dir / "main_user.py", MAIN_USER_PY);
}

std::vector<std::string> python_calls(const fs::path& runtime_dir) {
    std::vector<std::string> lines;
    std::ifstream in(runtime_dir / "python_calls.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::optional<nlohmann::json> wait_for_record(const fs::path& record,
                                              std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream in(record, std::ios::binary);
        if (in) {
            const std::string text{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            // With exceptions turned off, text that is not valid JSON yields a discarded value,
            // and the loop tries again instead of throwing.
            auto value = nlohmann::json::parse(text, nullptr, false);
            if (!value.is_discarded()) return value;
        }
        // Checked after the attempt, so even a limit of zero reads the file once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace talvero::test
