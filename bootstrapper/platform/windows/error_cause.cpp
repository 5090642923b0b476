/*
 * Sorts a failed file operation's error code into the few causes a caller can tell apart. The
 * code's category picks the table: Win32 codes are mapped here, errno values go to
 * errno_error_cause, and a code of another category is reported as other.
 */
#include "platform/error_cause.h"

#include "platform/windows/windows_api.h"

namespace talvero::platform {
namespace {

// Win32 codes, as the system category carries them here.
FileErrorCause win32_cause(int code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
        case ERROR_BUSY:
            return FileErrorCause::in_use;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD:
            return FileErrorCause::access_denied;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return FileErrorCause::disk_full;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW:
            return FileErrorCause::path_too_long;
        default:
            return FileErrorCause::other;
    }
}

}  // namespace

FileErrorCause file_error_cause(const std::error_code& ec) noexcept {
    // The category must be checked before the number, since the same value differs between them:
    // 13 is ERROR_INVALID_DATA in Win32 but EACCES in errno.
    if (ec.category() == std::system_category()) return win32_cause(ec.value());
    if (ec.category() == std::generic_category()) return errno_error_cause(ec.value());
    return FileErrorCause::other;
}

}  // namespace talvero::platform
