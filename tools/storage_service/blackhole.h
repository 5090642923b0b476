// A listener that accepts connections and never answers: a server that does not
// respond. Connections stay open until the peer closes them or the process ends.
#pragma once

namespace storage_service {

// Binds 127.0.0.1:port (0: any free port); returns the listening socket and sets
// bound_port. Throws std::runtime_error on failure.
int blackhole_listen(int port, int& bound_port);

// Accepts forever on the socket, reading and discarding whatever arrives.
[[noreturn]] void blackhole_serve(int listener);

}  // namespace storage_service
