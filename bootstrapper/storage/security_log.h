// The launcher's way into the security log.
#pragma once

#include <filesystem>
#include <string_view>

namespace talvero::storage {

// "bootstrapper: " + msg into DATA_DIR/update_security.log. Never fails.
void _sec_log(const std::filesystem::path& data_dir, std::string_view msg) noexcept;

}  // namespace talvero::storage
