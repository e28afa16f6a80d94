// The run's settings: built once from the command line, then only read, by the listener and by
// every worker through its connection record. Settings{} is the proxy's own defaults, with no
// trace.
#pragma once

#include "platform/limits.hpp"

#include <cstdint>

struct Settings {
    int port = 0;                  // 0 to 65535; 0 lets the system choose
    int threads = DEFAULT_THREADS; // worker slots, 1 to MAX_THREADS
    uint32_t address = 0; // the client filter, reduced by a non-zero mask; network byte order
    uint32_t mask = 0;    // network byte order; with address 0 as well, every client passes
    int logging = 0;      // 1 when the port was given as a negative number
    uint16_t listening_port = 0; // the port bound (the system's choice for port 0), host byte order
    int trace_fd = -1;           // where the connect and done lines of every connection go
    ConnectionLimits limits;     // the waits of every connection
};
