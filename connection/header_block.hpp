// Passes the client's header block on to its server, keeping back the lines that concern only the
// client's connection to the proxy and telling the server to close after its reply.
#pragma once

// How the header block ended.
enum class BlockEnd {
    COMPLETE,      // its blank line came and went on, behind the proxy's "Connection: close"
    CUT,           // the client ended, failed, idled past the limit or sent a NUL first
    SERVER_FAILED, // a write to the server failed
};

// Where the header block goes: from the client to the server, and to the log (-1 for none).
struct HeaderRoute {
    int client_socket;
    int server_socket;
    int log_fd;
};

struct ConnectionContext;

// Reads the header lines of the connection's client into its line buffer and passes them on to
// its open server socket as they come. The buffer holds the request line as forwarded, its text
// of the connection's length: when it did not end its line, the first piece read is the rest of
// it.
BlockEnd forward_header_block(ConnectionContext* connection);
