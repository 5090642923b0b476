#include "platform/path_limit.h"

#include <cstddef>

namespace talvero::platform {

namespace {

constexpr std::size_t MAX_FILE_PATH = 259;    // MAX_PATH (260) less the terminator
constexpr std::size_t MAX_FOLDER_PATH = 247;  // and less an 8.3 name for a folder

}  // namespace

bool path_fits(const std::filesystem::path& file) noexcept {
    return file.native().size() <= MAX_FILE_PATH &&
           file.parent_path().native().size() <= MAX_FOLDER_PATH;
}

}  // namespace talvero::platform
