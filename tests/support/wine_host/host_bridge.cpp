/*
 * Carries requests from a Windows test to the host over TCP, as one line of JSON each way.
 * connect_bridge opens a new socket for each run() and each Service, send_line writes the request
 * and read_line blocks for the answer, turning an "error" reply into an exception. run() closes
 * its socket after the one reply, while a Service keeps its socket open until stop(). Path
 * translation does not use the bridge: unix_path asks Wine itself, and unix_argument applies it to
 * arguments that look like Windows absolute paths.
 */
#include "host_bridge.h"

// winsock2.h before windows.h, which would bring the older winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <stdexcept>

namespace talvero::test::host {

namespace {

// 64 MiB (67,108,864 bytes), not counting the newline; it bounds the memory that a reply without a
// line end can take.
constexpr std::size_t MAX_REPLY = 64u << 20;

// The first call measures and, through MB_ERR_INVALID_CHARS, rejects malformed input; the second
// fills a buffer of exactly that size. Empty input returns early because the API fails on length
// 0, which would read as "not UTF-8".
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) throw std::runtime_error("not UTF-8: " + s);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Unlike widen, a failed conversion gives an empty string and no exception.
std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

void start_winsock() {
    // Initialised once, even with several threads calling; a failure is remembered, so later calls
    // throw without trying again.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}

SOCKET connect_bridge() {
    start_winsock();
    const char* address = std::getenv("TALVERO_TEST_HOST");
    if (!address || !*address) {
        throw std::runtime_error(
            "no host bridge: TALVERO_TEST_HOST is unset (run the test through "
            "tests/support/wine_host/wine-test)");
    }
    const std::string text(address);
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("TALVERO_TEST_HOST: " + text);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(std::stoi(text.substr(colon + 1))));
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &to.sin_addr) != 1)
        throw std::runtime_error("TALVERO_TEST_HOST: " + text);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::closesocket(s);
        throw std::runtime_error("cannot reach the host bridge at " + text);
    }
    return s;
}

void send_line(SOCKET s, const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
        // send may take only part of the data, so the loop goes on from the first unsent byte.
        const int n = ::send(s, line.data() + sent, static_cast<int>(line.size() - sent), 0);
        if (n <= 0) throw std::runtime_error("the host bridge closed the connection");
        sent += static_cast<std::size_t>(n);
    }
}

nlohmann::json read_line(SOCKET s) {
    std::string line;
    char c;
    while (true) {
        // Reading byte by byte leaves whatever follows the newline in the socket for the next
        // call; no buffer is kept between calls.
        const int n = ::recv(s, &c, 1, 0);
        if (n <= 0) throw std::runtime_error("the host bridge closed the connection");
        if (c == '\n') break;
        if (line.size() >= MAX_REPLY) throw std::runtime_error("host bridge reply too long");
        line += c;
    }
    auto reply = nlohmann::json::parse(line);
    if (reply.contains("error"))
        throw std::runtime_error("host bridge: " + reply["error"].get<std::string>());
    return reply;
}

}  // namespace

std::string unix_path(const std::filesystem::path& windows_path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    // Looked up at run time, since only Wine's kernel32 exports this function; linking to it
    // directly would tie the program to Wine.
    static const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) throw std::runtime_error("not under Wine: no wine_get_unix_file_name");
    // A path whose folders do not all exist yet (an output folder that a Linux
    // tool makes) has the name of its nearest existing folder with the rest of it
    // appended.
    std::filesystem::path existing = std::filesystem::absolute(windows_path);
    std::string rest;
    for (;;) {
        if (char* name = convert(existing.c_str())) {
            std::string out(name);
            // Wine allocates the name on the process heap and leaves freeing to the caller, hence
            // the copy into out first.
            HeapFree(GetProcessHeap(), 0, name);
            return out + rest;
        }
        if (!existing.has_relative_path()) {
            throw std::runtime_error("no Linux name for " + narrow(windows_path.native()));
        }
        // If only C:\a exists, C:\a\b\c makes rest "/c", then "/b/c", which is appended to the
        // Linux name of C:\a.
        rest = "/" + narrow(existing.filename().native()) + rest;
        existing = existing.parent_path();
    }
}

std::string unix_argument(const std::string& arg) {
    // The drive letter must be the first character: "C:\x" is converted, while "C:x" and
    // "--out=C:\x" pass unchanged.
    const bool absolute = arg.size() >= 3 &&
                          ((arg[0] >= 'A' && arg[0] <= 'Z') || (arg[0] >= 'a' && arg[0] <= 'z')) &&
                          arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
    return absolute ? unix_path(std::filesystem::path(widen(arg))) : arg;
}

HostRun run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    SOCKET s = connect_bridge();
    try {
        // dump() escapes line breaks inside arguments, so the request stays on one line.
        send_line(
            s, nlohmann::json{{"mode", "run"}, {"argv", argv}, {"limit_ms", limit.count()}}.dump() +
                   "\n");
        const auto reply = read_line(s);
        ::closesocket(s);
        HostRun out;
        // A null exit leaves exit_code as nullopt.
        if (!reply.at("exit").is_null()) out.exit_code = reply.at("exit").get<int>();
        out.killed_at_limit = reply.at("killed").get<bool>();
        out.out = reply.at("out").get<std::string>();
        out.err = reply.at("err").get<std::string>();
        out.elapsed = std::chrono::milliseconds(reply.at("elapsed_ms").get<std::int64_t>());
        return out;
    } catch (...) {
        ::closesocket(s);
        throw;
    }
}

Service::Service(const std::vector<std::string>& argv) {
    SOCKET s = connect_bridge();
    try {
        send_line(s, nlohmann::json{{"mode", "service"}, {"argv", argv}}.dump() + "\n");
        first_line_ = read_line(s).at("line").get<std::string>();
    } catch (...) {
        ::closesocket(s);
        throw;
    }
    // Stored only after the first line has arrived. If the constructor throws, the destructor does
    // not run, so the catch block above has to close the socket.
    socket_ = static_cast<std::uintptr_t>(s);
}

Service::~Service() {
    stop();
}

void Service::stop() noexcept {
    if (socket_ == static_cast<std::uintptr_t>(INVALID_SOCKET)) return;
    const SOCKET s = static_cast<SOCKET>(socket_);
    // Cleared before any traffic, so a later stop(), such as the destructor's, returns at once.
    socket_ = static_cast<std::uintptr_t>(INVALID_SOCKET);
    // An exception leaving this noexcept function would end the process; a bridge that has already
    // gone is therefore ignored, and the socket is still closed.
    try {
        send_line(s, "stop\n");
        read_line(s);  // the exit, once it has ended
    } catch (...) {
    }
    ::closesocket(s);
}

}  // namespace talvero::test::host
