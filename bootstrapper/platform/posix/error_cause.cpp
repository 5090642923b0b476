/*
 * Lets errno_error_cause judge only generic and system errors, since on POSIX both categories
 * carry errno numbers.
 */
#include "platform/error_cause.h"

namespace talvero::platform {

FileErrorCause file_error_cause(const std::error_code& ec) noexcept {
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
        return FileErrorCause::other;
    }
    return errno_error_cause(ec.value());
}

}  // namespace talvero::platform
