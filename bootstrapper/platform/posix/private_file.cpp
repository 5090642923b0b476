// POSIX: mode 0600 from the moment the file exists, so the secret is never
// readable by others, not even between creation and a later chmod.
#include "platform/private_file.h"

#include "platform/path_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace talvero::platform {

namespace {

[[noreturn]] void fail(int err, const char* what, const std::filesystem::path& file) {
    throw std::system_error(err, std::generic_category(),
                            std::string(what) + " " + path_text(file));
}

class FileFd {
public:
    explicit FileFd(int fd) : fd_(fd) {}
    FileFd(const FileFd&) = delete;
    FileFd& operator=(const FileFd&) = delete;
    ~FileFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, so that an error of the last write-back is seen.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

bool write_private_file(const std::filesystem::path& file, std::string_view bytes,
                        Existing existing) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    flags |= existing == Existing::keep ? O_EXCL : O_TRUNC;
    FileFd fd(::open(file.c_str(), flags, S_IRUSR | S_IWUSR));
    if (fd.get() < 0) {
        if (existing == Existing::keep && errno == EEXIST) return false;
        fail(errno, "cannot open", file);
    }
    // A file that was already there keeps the mode it had until narrowed here.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) fail(errno, "cannot restrict", file);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write", file);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (fd.close() != 0 && errno != EINTR) fail(errno, "cannot close", file);
    return true;
}

struct PrivateAppendFile::Impl {
    Impl(std::filesystem::path f, int d) : file(std::move(f)), fd(d) {}
    std::filesystem::path file;
    FileFd fd;
};

PrivateAppendFile::PrivateAppendFile(const std::filesystem::path& file) {
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) fail(errno, "cannot open", file);
    impl_ = std::make_unique<Impl>(file, fd);
    // A file that was already there keeps the mode it had until narrowed here.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) fail(errno, "cannot restrict", file);
}

PrivateAppendFile::~PrivateAppendFile() = default;

void PrivateAppendFile::append(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(impl_->fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write", impl_->file);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::uint64_t PrivateAppendFile::size() const {
    struct stat st {};
    if (::fstat(impl_->fd.get(), &st) != 0) fail(errno, "cannot read the size of", impl_->file);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace talvero::platform
