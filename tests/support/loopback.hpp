// Sockets on 127.0.0.1 that stand in for an origin: one that listens, or one that refuses.
#pragma once

#include <cstdint>

// A stream socket bound to a port of 127.0.0.1 that the system chose.
struct LoopbackSocket {
    int fd;
    uint16_t port; // host byte order
};

// Listens with the backlog; with a backlog of 0 or less it is only bound, so that every
// connection to its port is refused while it stays open. Throws std::runtime_error when the
// system gives no such socket.
LoopbackSocket bind_loopback(int backlog);
