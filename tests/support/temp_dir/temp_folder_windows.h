// make_temp_folder on Windows: a name from the process id, a counter and the
// clock under the temporary folder; create_directory fails rather than reuse a
// folder that exists, so a taken name is tried again under another.
#pragma once

#include <process.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvero::test {

// A new, empty folder under the system's temporary directory whose name starts
// with name_start. Throws std::runtime_error when none can be made.
inline std::filesystem::path make_temp_folder(std::string_view name_start) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::string name = std::string(name_start) + std::to_string(::_getpid()) + "-" +
                                 std::to_string(++counter) + "-" + std::to_string(ticks % 1000000);
        const std::filesystem::path folder = base / name;
        if (std::filesystem::create_directory(folder)) return folder;
    }
    throw std::runtime_error("cannot make a temporary folder under " + base.string());
}

}  // namespace talvero::test
