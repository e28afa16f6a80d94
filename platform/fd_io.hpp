// Descriptor writes: complete writes for sockets and the console, CR LF translation for log
// files; and the draining of a socket before it is closed, or its reset when it is.
#pragma once

#include <cstddef>

// Writes all n bytes, going on after short writes and interrupted calls. Returns n, -1 when a
// write failed, or the count written so far when the descriptor took no more.
long write_all(int fd, const void* data, size_t n);

// write_all for a socket. With more_follows the system may hold the bytes back to send them with
// those of the next call; a call without it sends everything held.
long send_all(int socket, const void* data, size_t n, bool more_follows);

// How a send that watches its peer ended.
enum class SendEnd {
    SENT,     // every byte went
    ANSWERED, // the peer began to send (or ended its stream) while the send waited for room
    FAILED,   // the send failed: the peer is gone
    SILENT,   // the peer took nothing and sent nothing for the limit
};

// send_all for a socket whose peer may stop reading: a send never blocks, and while the socket
// takes no more it waits for room or for the peer's first byte, at most idle_ms since the last
// byte went. *sent counts the bytes that went.
SendEnd send_watching(int socket, const void* data, size_t n, bool more_follows, long idle_ms,
                      size_t* sent);

// Sends at once what send_all held back on the socket with more_follows; later calls with it
// are still held for the ones behind them.
void push_held_bytes(int socket);

// Writes n bytes to a log descriptor, storing each line feed as CR LF. Does nothing for -1.
// A short text without a line feed goes to the log in one plain write.
void log_write(int fd, const void* data, size_t n);

// From here on, closing the socket resets the connection at once, and so does the process's end:
// what its send queue holds is dropped, and the peer sees a failure rather than an end of stream.
void reset_on_close(int socket);

// Reads and drops the input that is waiting on the socket now (at most 64 KiB), so that closing
// it afterwards ends the stream instead of resetting the connection.
void discard_pending_input(int socket);
