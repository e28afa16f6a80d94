// The header blocks of both directions: the client's passes on to its server, and the server's
// reply head to the client, each without the lines of the other connection and told to close.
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

// The reply's head as it passes to the client: the lines of the server's connection to the proxy
// are left out and "Connection: close" goes before the blank line (an HTTP/1.0 head that had
// none of them passes byte for byte), however long the head is. Interim heads (1xx but 101)
// pass unchanged; a reply that does not begin with "HTTP/" passes unchanged. Nothing is held but
// the start of a line whose kind is still open, and for the log an authority's start.
struct ReplyHead {
    int phase;
    int code;     // the status line's, 0 when it names none
    bool interim; // the head being read is a 1xx one (101 aside)
    bool dropped; // a line of the server's connection was left out of the final head
    bool decided; // the current line's kind is known
    bool at_line_start;
    bool cr_last;   // the current line so far ends in a carriage return
    FieldKind kind; // the current line's
    FieldKind field;
    int status_used;
    char status[16]; // the status line's start: version and code
    int held;
    char head[LINE_HEAD_LIMIT];
    UrlScrub scrub; // the head's log copy
    int lengths;    // Content-Length lines in the final head
    bool length_bad;
    int length_state;
    long long length;
    long long announced;  // the body's length as the final head announced it; -1 for none
    long long produced;   // bytes passed on to the client so far
    long long body_start; // where in those the body begins; -1 before the head's end
};

// The proxy's close line at most, and a line's start, stand in front of what a read brings.
constexpr size_t REPLY_HEAD_ROOM = LINE_HEAD_LIMIT + sizeof "Connection: close\r\n";

void begin_reply_head(ReplyHead* reply);

// Whether the head is over, or the reply is not read as one: the rest passes on as it comes.
bool reply_head_over(const ReplyHead& reply);

// Passes on the n bytes read to chunk + at (at least REPLY_HEAD_ROOM): what goes to the client
// is put at the chunk's start, and to the log as the client gets it with a cookie's value left
// out. Returns its count.
size_t pass_reply_bytes(ReplyHead* reply, char* chunk, size_t at, size_t n, int log_fd);

// The server has ended or failed: what is held goes to the client as it came (into the chunk,
// and to the log). Returns its count.
size_t release_reply_head(ReplyHead* reply, char* chunk, int log_fd);
