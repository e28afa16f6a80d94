// Reads and logs a client's request line, finds its target and resolves the host.
#pragma once

#include "connection/refusal.hpp"
#include "connection/stop_notice.hpp"

#include <cstdint>

// Where the request goes and which parts of its line are sent on.
struct RequestTarget {
    uint32_t server_address; // network byte order
    uint16_t server_port;    // network byte order
    int method_end;          // first byte of the request target
    int path_start;          // first byte sent after the method
    bool root_path;          // the target names no path: "/" goes before the byte at path_start
    bool more_pending;       // bytes behind the line had arrived with it
};

// Reads the line into the buffer of *length bytes and stores the bytes read in *length. Returns
// NO_REFUSAL, or the refusal (400, 503 or 404) that the client is to be answered with. A target
// whose host name or port does not end within the bytes read is refused as a bad request, and
// one with user information with 404, both before any lookup. A connection that the stop turns
// away (stop: the slot's notice, or nullptr) is refused as a bad request that the client is not
// told of, before its line is judged.
Refusal parse_request_line(int client_socket, StopNotice* stop, int log_fd, char* line, int* length,
                           RequestTarget* target);
