// Windows under Wine: the service is the Linux program, run on the host side by
// the host bridge (its path arguments in Linux form), controlled over plain HTTP
// on loopback.
#include "storage_service_os.h"

#include "host_bridge.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace talvero::test::detail {

namespace {

// Has no stopping code of its own; ending the service is left to the destruction of the member it
// wraps.
struct HostService final : ServiceProcess {
    explicit HostService(const std::vector<std::string>& argv) : service(argv) {}
    host::Service service;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Joins the chunks of a chunked HTTP body. For "4\r\nabcd\r\n0\r\n\r\n" the size line ends at 1,
// "abcd" is taken from 3, and the next size line starts at 9, where size 0 ends the loop.
std::string unchunked(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const auto eol = body.find("\r\n", at);
        if (eol == std::string::npos) break;
        // The size is hexadecimal, and stoul stops at the first other character, so an extension
        // after ';' is ignored.
        const std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (size == 0) break;
        out += body.substr(eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return out;
}

}  // namespace

std::unique_ptr<ServiceProcess> start_storage_service(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::string& first_line) {
    std::vector<std::string> argv{program};
    // Only the arguments are converted for the host side; the program path is passed on as given.
    for (const auto& a : args) argv.push_back(host::unix_argument(a));
    auto service = std::make_unique<HostService>(argv);
    first_line = service->service.first_line();
    return service;
}

void remove_service_folder(const std::filesystem::path& folder) noexcept {
    try {
        // The host removes the folder first, because it can reach names that this side cannot
        // express. The "--" keeps a path from being taken for an option.
        host::run({"/bin/rm", "-rf", "--", host::unix_path(folder)}, std::chrono::seconds(60));
    } catch (const std::exception&) {
        // What is left is removed from this side below, as far as it can be.
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

std::optional<HttpReply> http_request(const std::string& base_url,
                                      const std::filesystem::path& ca_file,
                                      const std::string& method, const std::string& path,
                                      const std::string& body) {
    constexpr std::string_view http = "http://127.0.0.1:";
    // An unsupported setup throws instead of returning nullopt, which would look like a service
    // that did not answer.
    if (!ca_file.empty() || !base_url.starts_with(http)) {
        throw std::runtime_error(
            "the storage service's control over https is not built for Windows");
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(std::stoi(base_url.substr(http.size()))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // WSAStartup has run: the host bridge started the service.
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return std::nullopt;
    // The limit holds for each single send or recv, not for the whole exchange.
    const DWORD limit_ms = 10000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms),
                 sizeof limit_ms);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit_ms),
                 sizeof limit_ms);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::closesocket(s);
        return std::nullopt;
    }
    // "Connection: close" makes the service end the connection after its reply, which is how the
    // receive loop knows that the reply is complete.
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Connection: close\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    for (std::size_t sent = 0; sent < request.size();) {
        // send may accept only part of the data, so the loop continues from the first unsent byte.
        const int n = ::send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n <= 0) {
            ::closesocket(s);
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[8192];
    // A closed connection gives 0 and an error or timeout a negative value; both end the loop, and
    // what has arrived so far is then examined.
    for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
        reply.append(buf, static_cast<std::size_t>(n));
        // Stops collecting once the reply exceeds 64 MiB, so memory use stays bounded.
        if (reply.size() > (64u << 20)) break;
    }
    ::closesocket(s);
    const auto head_end = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.") || head_end == std::string::npos) return std::nullopt;
    HttpReply out;
    // In "HTTP/1.1 200 OK" the version and the space take nine characters, so the status is the
    // three from index 9.
    out.status = std::stoi(reply.substr(9, 3));
    // Header names are case-insensitive, so the search runs on a lowercase copy of the head alone;
    // the body keeps its case.
    const std::string head = lower(reply.substr(0, head_end));
    out.body = reply.substr(head_end + 4);
    if (head.find("transfer-encoding: chunked") != std::string::npos)
        out.body = unchunked(out.body);
    return out;
}

}  // namespace talvero::test::detail
