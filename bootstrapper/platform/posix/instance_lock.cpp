#include "platform/instance_lock.h"

#include "platform/path_text.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvero::platform {

struct InstanceLock::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);  // closing the last descriptor releases the flock
    }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::optional<InstanceLock> InstanceLock::try_take(const std::filesystem::path& file) {
    auto impl = std::make_unique<Impl>();
    // O_CLOEXEC: the application the launcher starts must not keep the lock alive.
    // O_NOFOLLOW and the checks below: a link planted in the lock file's place is
    // never followed, so the file it names is never truncated or written. O_NONBLOCK:
    // a FIFO there does not hold the start.
    impl->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (impl->fd < 0) {
        const int err = errno;
        throw std::system_error(
            err, std::generic_category(),
            (err == ELOOP ? "refused a link in the place of " : "cannot open ") + path_text(file));
    }
    struct stat st {};
    if (::fstat(impl->fd, &st) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot examine " + path_text(file));
    }
    // A hard link shares its content with another name: one that is not ours to write.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        throw std::system_error(EPERM, std::generic_category(),
                                "refused " + path_text(file) + ": not a file of its own");
    }
    int rc;
    while ((rc = ::flock(impl->fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot lock " + path_text(file));
    }
    // For whoever looks; nothing here reads it back. A failure costs nothing.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(impl->fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(impl->fd, pid.data(), pid.size(), 0);
    }
    return InstanceLock(std::move(impl));
}

void bring_holder_window_to_front(const std::filesystem::path&, std::string_view) noexcept {
    // X11 and Wayland leave raising another client's window to the window manager;
    // a launcher started again simply ends and the first window stays where it is.
}

}  // namespace talvero::platform
