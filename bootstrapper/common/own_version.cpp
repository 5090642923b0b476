/*
 * Gives callers the configured version text without exposing its configuration header.
 */
#include "common/own_version.h"

#include "talvero_config/talvero_version.h"

namespace talvero {

std::string_view own_version() noexcept {
    return TALVERO_VERSION_TEXT;
}

}  // namespace talvero
