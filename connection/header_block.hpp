// The request's header block: the client's lines pass on to its server, without the lines of the
// client's connection to the proxy, and told to close.
#pragma once

#include "connection/header_field.hpp"
#include "connection/header_log.hpp"
#include "platform/fd_io.hpp"

#include <cstddef>

// How the header block ended.
enum class BlockEnd {
    COMPLETE,      // its blank line came and went on, behind the proxy's "Connection: close"
    CUT,           // the client ended, failed, idled past the limit or sent a NUL first
    SERVER_FAILED, // a write to the server failed
    ANSWERED,      // the server's reply began while the block still went to it
    SILENT,        // the server took nothing and sent nothing for the relay's idle limit
};

// Where the header block goes: from the client to the server, and to the log (-1 for none); and
// how long a send to the server may wait with nothing moving.
struct HeaderRoute {
    int client_socket;
    int server_socket;
    int log_fd;
    long server_idle_ms;
};

// How a send to the server that did not go whole ends the block.
BlockEnd stopped_block(SendEnd end);

struct ConnectionContext;

// Reads the header lines of the connection's client into its line buffer and passes them on to
// its open server socket as they come. The buffer holds the request line as forwarded, its text
// of the connection's length: when it did not end its line, the first piece read is the rest of
// it. A server that answers while the block still goes to it (seen while a send or the client's
// next line is waited for), fails, or stays silent ends the block there: the log then holds what
// went to the server.
BlockEnd forward_header_block(ConnectionContext* connection);
