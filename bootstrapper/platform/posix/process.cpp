// POSIX: children started with posix_spawn (no shell), waited for with a pidfd
// where the kernel has one, and the browser opened through xdg-open.
#include "platform/process.h"
#include "platform/path_text.h"
#include "platform/system.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace talvero::platform {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class SpawnAttr {
public:
    SpawnAttr() {
        if (const int rc = posix_spawnattr_init(&attr_); rc != 0)
            throw std::system_error(rc, std::generic_category(), "posix_spawnattr_init");
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Every child leads a process group of its own: a new session when it is to
// outlive the launcher, else a new group in the launcher's session. Either way
// killpg(pid) reaches the helpers it starts (compileall's worker processes).
// The child starts with no blocked signals and default dispositions, whatever
// the calling thread had masked or ignored.
pid_t spawn(const std::string& program, bool search_path, std::vector<std::string> argv,
            std::vector<std::string> env, bool new_session) {
    SpawnAttr attr;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(attr.get(), flags);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setsigdefault(attr.get(), &all);
    posix_spawnattr_setpgroup(attr.get(), 0);

    auto args = c_strings(argv);
    auto envp = c_strings(env);
    pid_t pid = -1;
    const int rc =
        search_path
            ? posix_spawnp(&pid, program.c_str(), nullptr, attr.get(), args.data(), envp.data())
            : posix_spawn(&pid, program.c_str(), nullptr, attr.get(), args.data(), envp.data());
    if (rc != 0) throw std::system_error(rc, std::generic_category(), program);
    return pid;
}

// Reaps a child nobody waits for any more, so it leaves no zombie behind.
void reap_in_background(pid_t pid) noexcept {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::exception&) {
        // No thread to spare: the child stays a zombie until the launcher ends.
    }
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

struct Child::Impl {
    pid_t pid = -1;
    Fd pidfd;                   // -1 where the kernel has no pidfd_open
    std::optional<int> status;  // set once the child has been reaped; the pid is then stale

    // Reaps the child when it has ended; true once it is reaped.
    bool try_reap() {
        if (status) return true;
        int st = 0;
        pid_t r;
        while ((r = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r == pid) {
            status = exit_code(st);
            pidfd.reset();
            return true;
        }
        if (r < 0) throw std::system_error(errno, std::generic_category(), "waitpid");
        return false;
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (impl_ && !impl_->status) reap_in_background(impl_->pid);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Child::~Child() {
    if (impl_ && !impl_->status) reap_in_background(impl_->pid);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    if (!impl_) throw std::logic_error("wait_for on an empty Child");
    const auto deadline = Clock::now() + limit;
    while (!impl_->try_reap()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (impl_->pidfd.get() >= 0) {
            // Readable once the child has ended; bounded by the time left.
            pollfd p{impl_->pidfd.get(), POLLIN, 0};
            const int slice = static_cast<int>(std::min<long long>(left.count(), 60'000));
            if (::poll(&p, 1, slice) < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "poll");
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
    return impl_->status;
}

void Child::kill_and_wait() noexcept {
    if (!impl_ || impl_->status) return;
    // The whole group, leader first in the same call: compileall's workers are
    // in it and would otherwise run on after their parent has gone.
    ::killpg(impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(impl_->pid, &st, 0)) < 0 && errno == EINTR) {
    }
    impl_->status = r == impl_->pid ? exit_code(st) : -1;
    impl_->pidfd.reset();
}

long Child::id() const {
    return impl_ ? static_cast<long>(impl_->pid) : -1;
}

Child start_process(const ChildSpec& spec) {
    std::vector<std::string> argv{path_text(spec.program)};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    auto impl = std::make_unique<Child::Impl>();
    impl->pid = spawn(path_text(spec.program), false, std::move(argv), spec.environment,
                      spec.outlive_parent);
    impl->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, impl->pid, 0)));
    return Child(std::move(impl));
}

bool open_in_browser(const std::string& url) noexcept {
    try {
        // Its own session: the browser it hands over to is not tied to the launcher.
        const pid_t pid = spawn("xdg-open", true, {"xdg-open", url}, current_environment(), true);
        reap_in_background(pid);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace talvero::platform
