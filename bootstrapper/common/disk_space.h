// The free-space reserve: a file written from outside data (a download, an unpacked
// entry) stops before it would leave less than the deployment's space_reserve free on
// its volume, so a server that sends without end cannot fill the user's disk.
#pragma once

#include <cstdint>
#include <filesystem>

namespace talvero {

class SpaceReserve {
public:
    // For writes to `file`; the volume is the one of its folder.
    explicit SpaceReserve(std::filesystem::path file);

    // Throws std::system_error (No space left on device), naming the file, when
    // `bytes` more would leave less than the reserve free. Asks the volume again only
    // after CHECK_STEP bytes, so with several writers at once the reserve can be
    // undercut by at most CHECK_STEP per writer.
    void before_write(std::uint64_t bytes);

    // The same test, asking the volume now; for a size announced before any write.
    void check_room(std::uint64_t bytes);

    static constexpr std::uint64_t CHECK_STEP = 1u << 20;

private:
    [[noreturn]] void refuse() const;
    std::uint64_t room() const;  // bytes writable before the reserve; unknown: all

    std::filesystem::path file_;
    std::uint64_t reserve_;
    std::uint64_t budget_ = 0;  // bytes known to be writable without asking
};

}  // namespace talvero
