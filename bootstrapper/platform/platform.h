// The operating-system layer: one small interface per facility, one source file per
// OS (posix/, windows/). The rest of the launcher never asks which OS it runs on.
#pragma once

#include "platform/path_text.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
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

// The lower-case form of one character with the OS's case tables: the UTF-8 C
// locale's on POSIX, the system's (CharLowerBuffW) on Windows, where they are what
// the file system's case-insensitive names follow. A character without one, and a
// value that is no character, is returned unchanged.
char32_t lower_case(char32_t cp) noexcept;

// True where the file system takes names that differ only in letter case (by
// lower_case) for one file: Windows.
bool file_names_ignore_case() noexcept;

// ---- credential store -------------------------------------------------------
// One secret under one fixed entry name, readable only by the current user.
// None of the operations throws; a store that cannot be reached behaves as an
// empty one and answers within a short time.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::optional<std::string> get() noexcept = 0;  // nullopt: no entry (or unreachable)
    virtual bool put(const std::string& secret) noexcept = 0;
    virtual bool remove() noexcept = 0;  // an absent entry is success
};

// The OS store (Secret Service on Linux, Credential Manager on Windows).
std::unique_ptr<CredentialStore> open_system_credential_store();

// A store that lives in memory, for unit tests.
std::unique_ptr<CredentialStore> make_memory_credential_store();

// ---- processes --------------------------------------------------------------
// Windows process-creation flag: a console program runs without a console window.
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

// The calling process's environment as NAME=value entries.
std::vector<std::string> current_environment();

// Whether two environment variable names are the same variable (Windows ignores
// letter case in them; POSIX does not).
bool same_variable_name(std::string_view a, std::string_view b);

// Returns env with NAME set to value, replacing every entry of the same name.
std::vector<std::string> with_variable(std::vector<std::string> env, std::string_view name,
                                       std::string_view value);

struct ChildSpec {
    std::filesystem::path program;         // full path; no shell, no PATH search
    std::vector<std::string> args;         // after the program itself
    std::vector<std::string> environment;  // NAME=value entries, the whole block
    bool outlive_parent = false;           // new session / detached, so it survives the launcher
};

// A started child. Destroying the handle neither waits for nor kills the child;
// one still running is reaped in the background when it ends, so none is left
// behind as a zombie.
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Waits up to `limit`; the exit status when it ended (128 + the signal number
    // when a signal ended it), nullopt when still running. Throws std::system_error.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // Kills the child, with the process group it leads, and waits for it to end.
    void kill_and_wait() noexcept;
    long id() const;

    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Starts a child without a console window, standard streams inherited, in the
// launcher's working folder. On POSIX every child leads a process group of its
// own (a session of its own with outlive_parent). Throws std::system_error when
// it cannot be created.
Child start_process(const ChildSpec& spec);

// Opens an address in the user's default browser; false when that failed.
bool open_in_browser(const std::string& url) noexcept;

}  // namespace talvero::platform
