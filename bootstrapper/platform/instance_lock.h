// One launcher per install folder: an exclusive OS lock on a file in it (flock on
// POSIX, LockFileEx on Windows), held while the handle is open. The OS releases it
// when the process ends, however it ends, so a crashed launcher never blocks the
// next one. The handle is not inherited by child processes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace talvero::platform {

class InstanceLock {
public:
    // Takes the lock on `file` (created when absent) without waiting and writes the
    // process id into it; nullopt when another holder has it. Throws
    // std::system_error when the file cannot be opened, or is not a regular file of
    // its own (a link, symbolic or hard, a folder, a device): such a file is never
    // followed, truncated or written.
    static std::optional<InstanceLock> try_take(const std::filesystem::path& file);

    InstanceLock(InstanceLock&&) noexcept;
    InstanceLock& operator=(InstanceLock&&) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();  // releases the lock

    struct Impl;
    explicit InstanceLock(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Brings the visible top-level window titled `window_title` of the process that holds
// the lock on `file` to the front, restoring it when minimised. On Windows it finds
// the holder by the process id in the file; where the OS gives no such call (POSIX
// desktops, where a window manager decides) it does nothing. Never fails.
void bring_holder_window_to_front(const std::filesystem::path& file,
                                  std::string_view window_title) noexcept;

}  // namespace talvero::platform
