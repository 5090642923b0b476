// The free-space reserve: a file written from outside data (a download, an unpacked
// entry) stops before it would leave less than the deployment's space_reserve free on
// its volume, so a server that sends without end cannot fill the user's disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace talvero {

// The bytes known to be writable on one volume without asking it again, shared by
// the writers of one task that write to that volume at once (the download workers
// of a sync, the threads of an unpack): the volume is asked once per CHECK_STEP
// that all of them write together, and together they undercut the reserve by at
// most CHECK_STEP.
class SharedSpaceBudget {
public:
    SharedSpaceBudget() = default;
    SharedSpaceBudget(const SharedSpaceBudget&) = delete;
    SharedSpaceBudget& operator=(const SharedSpaceBudget&) = delete;

private:
    friend class SpaceReserve;
    std::mutex lock_;
    std::uint64_t bytes_ = 0;
};

class SpaceReserve {
public:
    // For writes to `file`; the volume is the one of its folder. With `shared`, the
    // budget of bytes writable without asking is that one (on the file's volume,
    // outliving this reserve) rather than this file's own.
    explicit SpaceReserve(std::filesystem::path file, SharedSpaceBudget* shared = nullptr);

    // Throws std::system_error (No space left on device), naming the file, when
    // `bytes` more would leave less than the reserve free. Asks the volume again only
    // after CHECK_STEP bytes (of this file, or of every writer sharing the budget), so
    // the reserve can be undercut by at most CHECK_STEP per budget.
    void before_write(std::uint64_t bytes);

    // The same test for a size announced before any write: passes without asking when
    // the known budget covers it, else asks the volume now. Writes nothing off the
    // budget (before_write does, byte by byte as they come).
    void check_room(std::uint64_t bytes);

    static constexpr std::uint64_t CHECK_STEP = 1u << 20;

private:
    [[noreturn]] void refuse() const;
    std::uint64_t room() const;  // bytes writable before the reserve; unknown: all

    std::filesystem::path file_;
    std::uint64_t reserve_;
    std::uint64_t own_budget_ = 0;
    SharedSpaceBudget* shared_;
};

}  // namespace talvero
