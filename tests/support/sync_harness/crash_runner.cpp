/*
 * Starts the sync harness as a child process, either letting it finish to measure its duration or
 * killing it after a pseudo-random delay. All delays derive from one base seed chosen at
 * construction, and each run adds its index to it, so a failing run can be repeated. The measured
 * duration is a natural upper bound for the delays.
 */
#include "crash_runner.h"

#include "platform/process.h"
#include "platform/system.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

namespace talvero::test {
namespace {

platform::ChildSpec spec(const std::vector<std::string>& args) {
    platform::ChildSpec s;
    s.program = TALVERO_SYNC_HARNESS_BIN;
    s.args = args;
    s.environment = platform::current_environment();
    return s;
}

}  // namespace

CrashRunner::CrashRunner(std::vector<std::string> args) : args_(std::move(args)) {
    const char* fixed = std::getenv("TALVERO_CRASH_SEED");
    // The variable is read as a decimal number; text that does not start with one gives seed 0.
    base_seed_ = fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
    std::printf("crash runs: base seed %llu (TALVERO_CRASH_SEED replays them)\n",
                static_cast<unsigned long long>(base_seed_));
}

std::chrono::microseconds CrashRunner::run_to_end() const {
    const auto start = std::chrono::steady_clock::now();
    platform::Child child = platform::start_process(spec(args_));
    const std::optional<int> code = child.wait_for(std::chrono::seconds(60));
    // An empty optional also differs from 0, so a run still going after 60 seconds fails here just
    // like one with a bad exit status.
    if (code != 0) {
        child.kill_and_wait();
        throw std::runtime_error("sync harness did not succeed");
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

CrashRun CrashRunner::run_and_kill(int index, std::chrono::microseconds max_delay) const {
    CrashRun run;
    // With base seed 100, run 7 uses 107. The same delay needs the same max_delay as well, since
    // the draw is scaled to that range.
    run.seed = base_seed_ + static_cast<std::uint64_t>(index);
    std::mt19937_64 rng(run.seed);
    run.delay = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, max_delay.count())(rng));

    const auto start = std::chrono::steady_clock::now();
    platform::Child child = platform::start_process(spec(args_));
    // wait_for has millisecond grain; the rest of the delay is slept precisely.
    const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(run.delay);
    std::optional<int> code = child.wait_for(whole_ms);
    if (!code) {
        // For a delay of 12345 us, wait_for covers 12 ms and this sleeps on to 12.345 ms after the
        // start. The zero wait then catches a harness that ended in between.
        std::this_thread::sleep_until(start + run.delay);
        code = child.wait_for(std::chrono::milliseconds(0));
    }
    if (code) {
        run.exit_code = *code;
    } else {
        child.kill_and_wait();
        run.killed = true;
    }
    std::printf("crash run %d: seed %llu, kill after %lld us%s\n", index,
                static_cast<unsigned long long>(run.seed),
                static_cast<long long>(run.delay.count()),
                run.killed ? "" : " (had already ended)");
    // Flushed at once so that the seed is not lost in the buffer if the test itself dies later.
    std::fflush(stdout);
    return run;
}

}  // namespace talvero::test
