// The per-connection trace lines on descriptor 0, the connect line and the done line, and the
// connect line's copy in the log.
#pragma once

#include <cstdint>

// Where a connection's trace lines go: the trace descriptor, the worker's slot and the log (-1
// without one).
struct TraceRoute {
    int trace_fd;
    int slot;
    int log_fd;
};

// "[slot] client => server:port" on the trace descriptor; the log gets the line without its
// "[slot] " prefix. Addresses in network byte order, the port in host byte order.
void write_connect_line(const TraceRoute& route, uint32_t client_address, uint32_t server_address,
                        uint16_t server_port);

// "[slot] done: " and the status with its reason text, on the trace descriptor alone.
void write_done_line(const TraceRoute& route, int status);
