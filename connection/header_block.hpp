// The request's way to its server: the request line in origin form, then the header block, whose
// lines pass on without those of the client's connection to the proxy, told to close.
#pragma once

#include "connection/outcome.hpp"

#include <cstddef>

// Where the header block goes: from the client to the server, and to the log (-1 for none); and
// how long a send to the server may wait with nothing moving.
struct HeaderRoute {
    int client_socket;
    int server_socket;
    int log_fd;
    long server_idle_ms;
};

struct ConnectionContext;

// Sends the request line to the connection's open server socket in origin form, in one write,
// and then copies it to the log (only its method when it did not go whole). A send to the server
// ends the request's way to it, here and in the header block alike: it goes on when the bytes
// went; a server that answered or failed meanwhile has its reply relayed while the rest of the
// request is read and let go (the context's drop_request); one that took nothing and said nothing
// for the relay's idle limit is a server with no answer.
Outcome send_origin_form(ConnectionContext* connection);

// Reads the header lines of the connection's client into its line buffer and passes them on to
// its open server socket as they come. The buffer holds the request line as forwarded, its text
// of the connection's length: when it did not end its line, the first piece read is the rest of
// it. The block's blank line goes on behind the proxy's "Connection: close", and the request
// goes on. A block that the client cuts short (its stream ended, failed or idled past the limit,
// a NUL, or a line's start that outgrew its limit) is refused as a bad request. A server that
// answers while the block still goes to it (seen while a send or the client's next line is
// waited for), fails, or stays silent ends the block there, as for the request line: the log then
// holds what went to the server. When the request line's send has ended the way already, nothing
// is read.
Outcome forward_header_block(ConnectionContext* connection);
