/*
 * Checks a path's byte length against PATH_MAX, which counts the terminating null.
 */
#include "platform/path_limit.h"

#include <climits>

namespace talvero::platform {

bool path_fits(const std::filesystem::path& file) noexcept {
    return file.native().size() < PATH_MAX;
}

}  // namespace talvero::platform
