#include "common/disk_space.h"

#include "common/deployment.h"
#include "platform/platform.h"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>

namespace talvero {

namespace {

std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

SpaceReserve::SpaceReserve(std::filesystem::path file)
    : file_(std::move(file)), reserve_(deployment().space_reserve) {}

std::uint64_t SpaceReserve::room() const {
    std::error_code ec;
    const std::filesystem::space_info info = std::filesystem::space(file_.parent_path(), ec);
    // A volume that cannot be asked is not refused on a guess; the write itself then
    // reports what the system says.
    if (ec) return std::numeric_limits<std::uint64_t>::max();
    return info.available > reserve_ ? info.available - reserve_ : 0;
}

void SpaceReserve::refuse() const {
    throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                            "cannot write " + platform::path_text(file_) + " (less than " +
                                size_text(reserve_) + " would be left free)");
}

void SpaceReserve::before_write(std::uint64_t bytes) {
    if (bytes <= budget_) {
        budget_ -= bytes;
        return;
    }
    const std::uint64_t allowed = room();
    if (bytes > allowed) refuse();
    budget_ = std::min(allowed - bytes, CHECK_STEP);
}

void SpaceReserve::check_room(std::uint64_t bytes) {
    if (bytes > room()) refuse();
}

}  // namespace talvero
