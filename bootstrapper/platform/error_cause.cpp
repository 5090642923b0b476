// errno values, the one code set both OSs' C runtimes share.
#include "platform/error_cause.h"

#include <cerrno>

namespace talvero::platform {

FileErrorCause errno_error_cause(int code) noexcept {
    switch (code) {
        case ETXTBSY:
        case EBUSY:
            return FileErrorCause::in_use;
        case EACCES:
        case EPERM:
        case EROFS:
            return FileErrorCause::access_denied;
        case ENOSPC:
#ifdef EDQUOT  // a quota, where the system has them (not the Windows C runtime)
        case EDQUOT:
#endif
            return FileErrorCause::disk_full;
        case ENAMETOOLONG:
            return FileErrorCause::path_too_long;
        default:
            return FileErrorCause::other;
    }
}

}  // namespace talvero::platform
