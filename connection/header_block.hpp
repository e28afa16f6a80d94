// Passes the client's header block on to its server, keeping back the lines that concern only the
// client's connection to the proxy and telling the server to close after its reply.
#pragma once

// How the header block ended.
enum class BlockEnd {
    COMPLETE,      // its blank line came and went on, behind the proxy's "Connection: close"
    CUT,           // the client ended, failed, idled past the limit or sent a NUL first
    SERVER_FAILED, // a write to the server failed
};

struct HeaderRoute {
    int client_socket;
    int server_socket;
    int log_fd; // -1 without a log
};

// Reads header lines into the line buffer (LINE_SIZE bytes) and passes them on as they come.
// The buffer holds the request line as forwarded, its text of request_length bytes: when it did
// not end its line, the first piece read is the rest of it.
BlockEnd forward_header_block(const HeaderRoute& route, char* line, int request_length);
