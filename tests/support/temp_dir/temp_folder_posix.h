// make_temp_folder on POSIX: mkdtemp under the temporary directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvero::test {

// A new, empty folder under the system's temporary directory whose name starts
// with name_start. Throws std::runtime_error when none can be made.
inline std::filesystem::path make_temp_folder(std::string_view name_start) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(name_start) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace talvero::test
