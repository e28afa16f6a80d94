// The line reader's source for a client socket alone, as the unit tests, the fuzzers and the
// microbenchmarks read from it: no server to push to, no stop, the proxy's idle limit.
#pragma once

#include "connection/line_reader.hpp"

inline LineSource plain_source(int socket, long idle_ms = ConnectionLimits{}.line_idle_ms) {
    return {socket, -1, -1, idle_ms};
}
