// The publisher tool run as a child process (through the shell on POSIX; on Windows
// under Wine, the Linux build's tool on the host side), for the fixtures that
// publish channels and sign manifests with it.
#pragma once

#ifdef _WIN32
#include "child_process.h"
#else
#include <sys/wait.h>
#endif
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::test {

// arg as one word for /bin/sh: in single quotes, a quote inside written as '\''.
inline std::string shell_quoted(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the publisher at exe with args; its standard output. Throws when it cannot
// be started or exits other than with 0.
inline std::string run_publisher(std::string_view exe, const std::vector<std::string>& args) {
#ifdef _WIN32
    ChildOptions options;
    options.args = args;
    options.environment = environment_without({});
    options.limit = std::chrono::seconds(60);
    const ChildRun run = run_child(std::string(exe), options);
    if (run.exit_code != 0) throw std::runtime_error("publisher failed: " + run.err);
    return run.out;
#else
    std::string command = shell_quoted(exe);
    for (const auto& a : args) command += " " + shell_quoted(a);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start the publisher");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("publisher failed: " + command);
    }
    return out;
#endif
}

// s without the line ends and spaces at its end (a printed key or signature).
inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace talvero::test
