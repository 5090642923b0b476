// Precompilation and the start of the application.
#pragma once

#include "common/callbacks.h"
#include "common/layout.h"

#include <chrono>
#include <string_view>

namespace talvero::update {

inline constexpr std::chrono::seconds COMPILE_TIME_LIMIT{900};

// Best effort; never throws. `limit` bounds each compiler run (tests set it lower).
void precompile_bytecode(const InstallLayout& layout, const StatusCb& status_cb,
                         std::chrono::milliseconds limit = COMPILE_TIME_LIMIT) noexcept;

// Starts python.exe main_user.py with the session in its environment and returns.
// Throws FileNotFound ("Runtime not found:\n…", "App not found:\n…") or the
// system's error.
void launch_app(const InstallLayout& layout, std::string_view id_token,
                std::string_view refresh_token = {}, std::string_view email = {},
                std::string_view uid = {});

}  // namespace talvero::update
