// Builds ZIP archives for tests with libzip, including names and modes that a
// hostile archive would carry (absolute names, drive letters, "..", links).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvero::test {

struct ZipEntry {
    std::string name;     // stored as given
    std::string content;  // ignored for directories
    bool directory = false;
    std::optional<std::uint32_t> unix_mode;  // full st_mode (type and permissions)
};

// Writes every entry deflated. Throws std::runtime_error when libzip refuses.
void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

}  // namespace talvero::test
