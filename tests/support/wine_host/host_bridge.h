// The Linux side of a Windows test under Wine (tests/support/wine_host/wine-test):
// Linux programs the test starts there (the storage service, the publisher), and
// the Linux names of the files the test made.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvero::test::host {

// The Linux path of a path as the Windows program sees it (Wine's drive mapping);
// for one that does not exist yet, that of its nearest existing folder with the
// rest appended. Throws std::runtime_error when not running under Wine or it has
// no Linux name.
std::string unix_path(const std::filesystem::path& windows_path);

// The argument with a Windows absolute path (C:\…, Z:/…) in Linux form; any other
// argument as it is.
std::string unix_argument(const std::string& arg);

struct HostRun {
    std::optional<int> exit_code;  // nullopt: killed at the limit, or ended by a signal
    bool killed_at_limit = false;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// Runs a Linux program (argv[0] a Linux path) on the host to its end, at most
// `limit`. Throws std::runtime_error when the host bridge cannot be reached.
HostRun run(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A Linux program that runs on the host while this object lives: started by the
// constructor, which returns its first line of output; stopped (SIGTERM, then
// SIGKILL) by stop() or the destructor.
class Service {
public:
    explicit Service(const std::vector<std::string>& argv);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& first_line() const { return first_line_; }
    void stop() noexcept;

private:
    std::uintptr_t socket_;
    std::string first_line_;
};

}  // namespace talvero::test::host
