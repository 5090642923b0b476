// POSIX: the processes are read from /proc. Each process costs a handful of small
// reads (its executable link, at most CMDLINE_LIMIT bytes of its command line);
// a path is resolved only when its last component is one of the two names sought.
#include "platform/running_application.h"

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace talvero::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t CMDLINE_LIMIT = 64 * 1024;
constexpr std::size_t ARGS_LOOKED_AT = 3;

std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    return r;
}

struct Sought {
    std::optional<fs::path> runtime_exe;
    std::optional<fs::path> entry_script;

    bool names(const fs::path& candidate) const {
        const fs::path name = candidate.filename();
        const bool maybe = (runtime_exe && name == runtime_exe->filename()) ||
                           (entry_script && name == entry_script->filename());
        if (!maybe) return false;
        const std::optional<fs::path> r = resolved(candidate);
        return r && (r == runtime_exe || r == entry_script);
    }
};

// The first ARGS_LOOKED_AT arguments of the command line, NUL-separated in /proc.
std::vector<std::string> first_arguments(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "cmdline", std::ios::binary);
    std::string text(CMDLINE_LIMIT, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::vector<std::string> args;
    for (std::size_t start = 0; start < text.size() && args.size() < ARGS_LOOKED_AT;) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool is_application(const fs::path& proc_dir, const Sought& sought) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
    if (!ec && sought.names(exe)) return true;

    std::optional<fs::path> cwd;
    for (const std::string& arg : first_arguments(proc_dir)) {
        if (arg.empty()) continue;
        fs::path p(arg);
        if (p.is_relative()) {
            if (!cwd) {
                cwd = fs::read_symlink(proc_dir / "cwd", ec);
                if (ec) cwd = fs::path();
            }
            if (cwd->empty()) continue;
            p = *cwd / p;
        }
        if (sought.names(p)) return true;
    }
    return false;
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

InUse application_in_use(const InstalledApplication& app) noexcept {
    try {
        const Sought sought{resolved(app.runtime_exe), resolved(app.entry_script)};
        const std::string self = std::to_string(::getpid());
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string pid = it->path().filename().string();
            if (!all_digits(pid) || pid == self) continue;
            // A process that ends while it is read leaves empty answers behind.
            if (is_application(it->path(), sought)) return InUse::process;
        }
    } catch (const std::exception&) {
        // What cannot be read counts as not in use.
    }
    return InUse::no;
}

}  // namespace talvero::platform
