// Child processes, and the default browser.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvero::platform {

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
