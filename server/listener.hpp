// The control thread's working life: the listening socket, the client filter and the dispatch.
#pragma once

#include "connection/settings.hpp"

#include <cstdint>

// A socket bound to port (0 to 65535; 0 lets the system choose) on every interface and
// listening, after up to 30 attempts; -1 when that failed, which has been reported.
int open_listener(int port);

// The port that the listener is bound to, host byte order; 0 when that cannot be told.
uint16_t bound_port(int listener);

// Announces the filter, the slots and the port bound, then serves the listener's clients until
// accepting fails or SIGTERM stops the run; the settings must outlive the run. Returns -1 after a
// failure, reported; 0 after a stop, once the connections in progress have finished or been
// cut. The socket is closed either way.
int run_server(int listener, const Settings& settings);
