// The launcher's way into the security log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::storage {

// "bootstrapper: " + msg into DATA_DIR/update_security.log. Never fails.
void _sec_log(const std::filesystem::path& data_dir, std::string_view msg) noexcept;

// Each of `messages` through _sec_log, in order (a refusal rule's lines).
void sec_log_lines(const std::filesystem::path& data_dir,
                   const std::vector<std::string>& messages) noexcept;

}  // namespace talvero::storage
