// Runs the sync harness as a child and kills it with SIGKILL at a seeded random
// moment. The seeds come from TALVERO_CRASH_SEED when set (to replay a failure),
// else from the system's random source; each run prints its seed and delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace talvero::test {

struct CrashRun {
    std::uint64_t seed = 0;
    std::chrono::microseconds delay{0};
    bool killed = false;  // false: the harness had already ended (exit status in exit_code)
    int exit_code = -1;
};

class CrashRunner {
public:
    // args: what follows the harness program on its command line.
    explicit CrashRunner(std::vector<std::string> args);

    // One run to its end; its duration. Throws std::runtime_error unless it exits 0.
    std::chrono::microseconds run_to_end() const;

    // Starts the harness and kills it after a delay drawn from [0, max_delay] with
    // the run's seed (base seed + index).
    CrashRun run_and_kill(int index, std::chrono::microseconds max_delay) const;

    std::uint64_t base_seed() const { return base_seed_; }

private:
    std::vector<std::string> args_;
    std::uint64_t base_seed_;
};

}  // namespace talvero::test
