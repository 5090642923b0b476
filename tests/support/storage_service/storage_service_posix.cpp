// POSIX: the service as a child of the test (posix_spawn), controlled with httplib.
#include "storage_service_os.h"

#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

// Handed to posix_spawn so that the service inherits the test's environment.
extern char** environ;

namespace talvero::test::detail {

namespace {

constexpr auto START_LIMIT = std::chrono::seconds(20);
constexpr auto STOP_LIMIT = std::chrono::seconds(5);

// Reads the first line the child writes, waiting at most START_LIMIT.
std::string first_line_of(int fd) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + START_LIMIT;
    while (line.find('\n') == std::string::npos) {
        // The time left is computed afresh in each round, so output arriving in pieces or
        // interrupted polls cannot stretch the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("the storage service did not start in time");
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // Both an interrupted poll and one that ran out return to the top, where the deadline
        // check decides whether to throw.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[256];
        const auto n = ::read(fd, buf, sizeof buf);
        // Zero means end of file: the child has closed its output, normally by exiting, before it
        // wrote a full line.
        if (n <= 0) throw std::runtime_error("the storage service ended before listening");
        line.append(buf, static_cast<std::size_t>(n));
    }
    // A read may bring more than the first line; what follows the newline is dropped.
    return line.substr(0, line.find('\n'));
}

// Owns the child process: destroying it asks for an orderly end, waits up to STOP_LIMIT, then
// kills, and reaps the child so that no zombie is left.
struct Child final : ServiceProcess {
    pid_t pid = -1;
    ~Child() override {
        // kill() with -1 would signal every process the user may signal, and with 0 the whole
        // process group, so a child that never started must return here.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + STOP_LIMIT;
        int status = 0;
        // waitpid returns 0 only while the child still runs; its pid or an error ends the loop.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

}  // namespace

std::unique_ptr<ServiceProcess> start_storage_service(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::string& first_line) {
    // argv below points into these strings, so the vector must stay unchanged until the spawn has
    // been made.
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    int out[2];
    // With O_CLOEXEC both pipe ends close in the child at exec. The copy that dup2 makes on
    // standard output lacks the flag and is the only one to survive, so the reader sees end of
    // file once the child is gone.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto child = std::make_unique<Child>();
    const int rc =
        ::posix_spawn(&child->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        // After a failed spawn the pid is unspecified; resetting it keeps the destructor from
        // signalling some other process.
        child->pid = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    // When no line comes, only the pipe needs closing by hand: unwinding destroys child, which
    // stops the process.
    try {
        first_line = first_line_of(out[0]);
    } catch (...) {
        ::close(out[0]);
        throw;
    }
    ::close(out[0]);
    return child;
}

void remove_service_folder(const std::filesystem::path& folder) noexcept {
    std::error_code ec;
    // The error_code overload reports failures instead of throwing, which a noexcept function
    // needs.
    std::filesystem::remove_all(folder, ec);
}

// Any method other than GET and DELETE is sent as a POST, and only a POST carries the body.
std::optional<HttpReply> http_request(const std::string& base_url,
                                      const std::filesystem::path& ca_file,
                                      const std::string& method, const std::string& path,
                                      const std::string& body) {
    httplib::Client client(base_url);
    if (!ca_file.empty()) client.set_ca_cert_path(ca_file.c_str());
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(10));
    auto res = method == "GET"      ? client.Get(path.c_str())
               : method == "DELETE" ? client.Delete(path.c_str())
                                    : client.Post(path.c_str(), body, "application/json");
    // This covers transport failures only. A reply with an error status is returned as it is, for
    // the caller to judge.
    if (!res) return std::nullopt;
    return HttpReply{res->status, res->body};
}

}  // namespace talvero::test::detail
