/*
 * Starts a program with posix_spawn, collects its stdout and stderr through two pipes, and reaps
 * it before returning a result. One loop polls both pipes until they close; a second then waits
 * for the exit, since a child may close its streams and run on. Passing the limit, or a true
 * answer from done_when, leaves either loop for the kill at the end, which reports no exit code.
 * The parent has to close its own write ends after the spawn, or the pipes would never report
 * their end.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace talvero::test {

namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Owns one descriptor and closes it when destroyed; -1 stands for none, as 0 is a valid
// descriptor. Declaring the moves rules out copies, which would close the same number twice.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        // The release comes first, so moving an object onto itself finds it empty, closes nothing
        // and puts the descriptor back.
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps the original ends out of the started program; the copies made by dup2 do
        // not carry the flag and stay open there.
        if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&a_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &a_; }

private:
    posix_spawn_file_actions_t a_;
};

// The pointers lead into the strings of items, which must outlive the result and stay unchanged
// while it is used. The null pointer marks the end of the list for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildRun run_child(const std::filesystem::path& program, const ChildOptions& options) {
    using Clock = std::chrono::steady_clock;
    Pipe out, err;
    SpawnActions actions;
    // A child that reads its input meets the end at once instead of waiting on the terminal of the
    // test run.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    // Taken as it is: an empty list gives the child an empty environment, not the parent's.
    std::vector<std::string> env_strings = options.environment;
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env_strings);

    const auto start = Clock::now();
    pid_t pid = -1;
    if (int rc =
            posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
        rc != 0) {
        // posix_spawn returns its error number, while fail looks in errno.
        errno = rc;
        fail("posix_spawn");
    }
    out.write.reset();
    err.write.reset();

    ChildRun run;
    const auto deadline = start + options.limit;
    bool stop = false;
    // Read until both streams close; check the condition between reads.
    while (!stop && (out.read.get() >= 0 || err.read.get() >= 0)) {
        // A closed stream has descriptor -1, which poll skips and reports no events for, so both
        // entries can stay in place.
        pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            run.killed_at_limit = true;
            break;
        }
        // With a condition to check, poll sleeps 50 ms at most: with 200 ms left it waits 50, with
        // 20 left it waits 20. Otherwise it may sleep until the limit, as output or a closing pipe
        // wakes it.
        const int wait_ms = options.done_when ? std::min<int>(50, static_cast<int>(left.count()))
                                              : static_cast<int>(left.count());
        if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) fail("poll");
        Fd* streams[2] = {&out.read, &err.read};
        std::string* sinks[2] = {&run.out, &run.err};
        for (int i = 0; i < 2; ++i) {
            // A pipe closed with nothing left in it may report POLLHUP alone; it must still be
            // read, so that the 0 below closes the stream and the loop can end.
            if (streams[i]->get() < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(streams[i]->get(), buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of stream or a real error; after an interrupted read the stream stays open
                // for the next turn.
                streams[i]->reset();
            }
        }
        if (options.done_when && options.done_when()) stop = true;
    }
    // A child that keeps running after its streams closed still has to end by the limit.
    int status = 0;
    while (!stop && !run.killed_at_limit) {
        rusage usage{};
        const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
        if (r == pid) {
            run.peak_rss_kib = usage.ru_maxrss;
            run.elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            // A child ended by a signal has no exit code, so the field stays empty.
            if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
            return run;
        }
        if (options.done_when && options.done_when()) break;
        if (Clock::now() >= deadline) {
            run.killed_at_limit = true;
            break;
        }
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends, and it reaps the child.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.peak_rss_kib = usage.ru_maxrss;
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return run;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
    std::vector<std::string> env;
    // The environ pointer itself can be null, for instance after clearenv.
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        bool drop = false;
        for (const auto& name : names) {
            // The length test keeps the index in range and the equals sign demands the whole name:
            // removing PATH keeps PATHEXT=x, where index 4 holds an E. Letter case counts here.
            if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                entry[name.size()] == '=') {
                drop = true;
            }
        }
        if (!drop) env.push_back(entry);
    }
    return env;
}

}  // namespace talvero::test
