#include "platform/error_cause.h"

#include <cerrno>

namespace talvero::platform {

FileErrorCause file_error_cause(const std::error_code& ec) noexcept {
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
        return FileErrorCause::other;
    }
    switch (ec.value()) {
        case ETXTBSY:
        case EBUSY:
            return FileErrorCause::in_use;
        case EACCES:
        case EPERM:
        case EROFS:
            return FileErrorCause::access_denied;
        case ENOSPC:
        case EDQUOT:
            return FileErrorCause::disk_full;
        case ENAMETOOLONG:
            return FileErrorCause::path_too_long;
        default:
            return FileErrorCause::other;
    }
}

}  // namespace talvero::platform
