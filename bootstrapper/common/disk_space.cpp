/*
 * Grants writes from a budget of bytes and asks the volume for its free space only when a request
 * exceeds that budget. before_write spends from the budget, check_room only tests and refills it,
 * and both throw through refuse() when the room is too small. With a shared budget, its mutex is
 * held through the query as well.
 */
#include "common/disk_space.h"

#include "common/deployment.h"
#include "platform/path_text.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>

namespace talvero {

namespace {

// Whole MiB only: 134217728 gives "128 MiB", 1572864 gives "1572864 bytes".
std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

SpaceReserve::SpaceReserve(std::filesystem::path file, SharedSpaceBudget* shared)
    : file_(std::move(file)), reserve_(deployment().space_reserve), shared_(shared) {}

std::uint64_t SpaceReserve::room() const {
    std::error_code ec;
    const std::filesystem::space_info info = std::filesystem::space(file_.parent_path(), ec);
    // A volume that cannot be asked is not refused on a guess; the write itself then
    // reports what the system says.
    if (ec) return std::numeric_limits<std::uint64_t>::max();
    // Compared before subtracting, because the unsigned difference would wrap to a huge room.
    return info.available > reserve_ ? info.available - reserve_ : 0;
}

void SpaceReserve::refuse() const {
    throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                            "cannot write " + platform::path_text(file_) + " (less than " +
                                size_text(reserve_) + " would be left free)");
}

void SpaceReserve::before_write(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock;
    // Without a shared budget nothing is locked, so such a reserve belongs to one thread at a
    // time.
    if (shared_) lock = std::unique_lock(shared_->lock_);
    std::uint64_t& budget = shared_ ? shared_->bytes_ : own_budget_;
    if (bytes <= budget) {
        budget -= bytes;
        return;
    }
    const std::uint64_t allowed = room();
    if (bytes > allowed) refuse();
    // Replaces the old budget: with 100 KiB allowed, a 64 KiB write leaves 36 KiB; with 5 MiB
    // allowed, it leaves the 1 MiB cap.
    budget = std::min(allowed - bytes, CHECK_STEP);
}

void SpaceReserve::check_room(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock;
    if (shared_) lock = std::unique_lock(shared_->lock_);
    std::uint64_t& budget = shared_ ? shared_->bytes_ : own_budget_;
    if (bytes <= budget) return;
    const std::uint64_t allowed = room();
    if (bytes > allowed) refuse();
    // Asked just now: what the volume has is known writable, up to one step.
    budget = std::min(allowed, CHECK_STEP);
}

}  // namespace talvero
