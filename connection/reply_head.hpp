// The reply's head as it passes from the server to the client: without the lines of the server's
// connection to the proxy, told to close, and read for the body's length.
#pragma once

#include "connection/header_field.hpp"
#include "connection/header_log.hpp"

#include <cstddef>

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
