/*
 * Plays a server that accepts TCP connections on the loopback address and stays silent.
 * blackhole_listen opens the socket and reports its port; blackhole_serve then takes that socket
 * and runs one poll loop over it and the accepted connections, without threads.
 */
#include "blackhole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace storage_service {

int blackhole_listen(int port, int& bound_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        // Saved first, because close may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("bind/listen: " + why);
    }
    // Asks the system for the port actually bound, which matters when port is 0 and the system
    // picked one.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    return fd;
}

void blackhole_serve(int listener) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    char sink[4096];
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            throw std::runtime_error("poll failed");
        // Runs from the back so that erasing an entry does not shift those still to be visited.
        // The listener stays at index 0 and comes last; a connection added there is first looked
        // at after the next poll.
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (fds[i].fd == listener) {
                const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) fds.push_back({c, POLLIN, 0});
                continue;
            }
            if (::read(fds[i].fd, sink, sizeof sink) <= 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

}  // namespace storage_service
