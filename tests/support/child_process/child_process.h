// A program run to its end (or to a time limit) with its output captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvero::test {

struct ChildRun {
    std::optional<int> exit_code;  // nullopt: killed at the limit, or ended by a signal
    bool killed_at_limit = false;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
    long peak_rss_kib = 0;  // the child's peak resident memory
};

struct ChildOptions {
    std::vector<std::string> args;         // after the program itself
    std::vector<std::string> environment;  // NAME=value, the whole block
    std::chrono::milliseconds limit{std::chrono::seconds(30)};
    // Checked while the child runs; when it answers true the child is killed and
    // the run counts as done (killed_at_limit stays false). For programs that
    // stay up once they have done what a test waits for.
    std::function<bool()> done_when;
};

// Starts `program` (full path, no shell), waits for it and collects stdout and
// stderr. Throws std::system_error when it cannot be started.
ChildRun run_child(const std::filesystem::path& program, const ChildOptions& options);

// The calling process's environment, with the named variables removed.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

}  // namespace talvero::test
