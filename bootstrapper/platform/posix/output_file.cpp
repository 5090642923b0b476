/*
 * Writes files straight through a POSIX descriptor, with no buffer of its own. A constructor opens
 * the file and sets the position, write() moves on from there, and sync() has to come before
 * close(), which leaves fd at -1. Failures go through fail(), which reads errno, so no other call
 * may come between the failed one and it unless errno is saved and put back. flush_each_file()
 * answers false here, which leaves flushing to sync_file_system().
 */
#include "platform/output_file.h"

#include "platform/path_text.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace talvero::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& file) {
    throw std::system_error(errno, std::generic_category(),
                            std::string(what) + " " + path_text(file));
}

}  // namespace

// The descriptor belongs to the Impl, so a move-assignment that drops one closes it.
struct OutputFile::Impl {
    std::filesystem::path file;
    int fd = -1;
    // Also runs when a constructor throws after the open, as impl_ is complete by then; an error
    // from this close is dropped.
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

OutputFile::OutputFile(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
    impl_->file = file;
    // The OS would take the name only up to a NUL: another file than the one named.
    if (file.native().find('\0') != std::string::npos) {
        errno = EINVAL;
        fail("cannot create", file);
    }
    impl_->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (impl_->fd < 0) fail("cannot create", file);
}

OutputFile::OutputFile(const std::filesystem::path& file, std::uint64_t keep_first)
    : impl_(std::make_unique<Impl>()) {
    impl_->file = file;
    if (file.native().find('\0') != std::string::npos) {
        errno = EINVAL;
        fail("cannot open", file);
    }
    // No O_TRUNC here: the bytes to keep must survive the open.
    impl_->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (impl_->fd < 0) fail("cannot open", file);
    const auto at = static_cast<off_t>(keep_first);
    if (::ftruncate(impl_->fd, at) != 0) fail("cannot cut", file);
    // ftruncate does not move the position, still 0 after the open, so without this seek writes
    // would overwrite the kept bytes. With keep_first 100, a 250-byte file is cut to 100 and the
    // next write lands at offset 100.
    if (::lseek(impl_->fd, at, SEEK_SET) != at) fail("cannot seek in", file);
}

// A moved-from object has no Impl, so it may only be destroyed or assigned to.
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

OutputFile::~OutputFile() = default;

void OutputFile::write(std::span<const char> bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // The OS may take fewer bytes than asked: 4 of 10 leaves 6 for the next round.
        const ssize_t n = ::write(impl_->fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", impl_->file);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void OutputFile::sync() {
    while (::fsync(impl_->fd) != 0) {
        if (errno != EINTR) fail("cannot sync", impl_->file);
    }
}

void OutputFile::start_writeback() noexcept {
#ifdef SYNC_FILE_RANGE_WRITE
    // Offset 0 with length 0 covers the whole file; the result is ignored.
    if (impl_->fd >= 0) ::sync_file_range(impl_->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void OutputFile::close() {
    if (impl_->fd < 0) return;
    const int fd = impl_->fd;
    // Cleared before the close, so the destructor cannot close the same number again after another
    // open has reused it.
    impl_->fd = -1;
    // After close() the descriptor is gone even when it reports an error, so no retry.
    if (::close(fd) != 0 && errno != EINTR) fail("cannot close", impl_->file);
}

bool flush_each_file() noexcept {
    return false;
}

void sync_file_system(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", path);
    const int rc = ::syncfs(fd);
    // close() may overwrite errno, so the flush's error is kept for fail().
    const int saved = errno;
    ::close(fd);
    if (rc != 0) {
        errno = saved;
        fail("cannot sync the file system of", path);
    }
}

void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open folder", dir);
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    const int saved = errno;
    ::close(fd);
    if (rc != 0) {
        errno = saved;
        fail("cannot sync folder", dir);
    }
}

}  // namespace talvero::platform
