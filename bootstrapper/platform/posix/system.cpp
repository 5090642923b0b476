// Linux: base directory, running executable, line end, environment.
#include "platform/system.h"
#include "platform/path_text.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

extern char** environ;

namespace talvero::platform {

std::filesystem::path base_directory() {
    // Windows knows no empty variable; an empty APPDATA here counts as unset rather
    // than putting the installation into the working folder.
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) return appdata;
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::current_path();
}

std::filesystem::path running_executable() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

bool same_variable_name(std::string_view a, std::string_view b) {
    return a == b;
}

std::string path_text(const std::filesystem::path& p) {
    return p.string();
}

std::string_view text_line_end() {
    return "\n";
}

std::string os_version() noexcept {
    try {
        utsname u{};
        if (::uname(&u) != 0) return "unknown";
        return std::string(u.sysname) + " " + u.release + " " + u.machine;
    } catch (const std::exception&) {
        return "unknown";
    }
}

std::tm local_time(std::time_t t) {
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) throw std::runtime_error("local time unavailable");
    return local;
}

namespace {

// glibc's default zone file; a leading ':' asks for a zone file by that name.
constexpr const char* PINNED_ZONE = ":/etc/localtime";
bool zone_pinned = false;  // set once, before any thread

}  // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (zone_pinned && std::strncmp(*e, "TZ=", 3) == 0 &&
            std::strcmp(*e + 3, PINNED_ZONE) == 0) {
            continue;
        }
        env.emplace_back(*e);
    }
    return env;
}

void pin_local_time_zone() noexcept {
    if (zone_pinned || std::getenv("TZ") != nullptr) return;
    if (::setenv("TZ", PINNED_ZONE, 0) == 0) {
        zone_pinned = true;
        ::tzset();
    }
}

}  // namespace talvero::platform
