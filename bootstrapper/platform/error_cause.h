// What a system error code says about a file operation, in the few kinds a user
// can act on. The codes differ per OS (Win32 codes in the system category on
// Windows, errno values on POSIX); the kinds do not.
#pragma once

#include <system_error>

namespace talvero::platform {

enum class FileErrorCause {
    in_use,         // another program holds the file open (or runs from it)
    access_denied,  // permissions, a read-only volume
    disk_full,      // no space left on the volume, or over a quota
    path_too_long,  // a name or a whole path beyond the system's limit
    other,
};

// Never throws; a code of an unknown category is `other`.
FileErrorCause file_error_cause(const std::error_code& ec) noexcept;

// The kind of an errno value, as either OS's C runtime gives it (on POSIX also the
// system category's codes). Never throws.
FileErrorCause errno_error_cause(int code) noexcept;

}  // namespace talvero::platform
