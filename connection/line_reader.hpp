// Reads one line from a client with an idle limit, taking nothing behind its line feed.
//
// The words of the reader and of those who read through it:
//   piece      what one read stores in the line buffer: a whole line, or as much of a longer one
//              as the buffer holds (LINE_SIZE - 1 bytes); a longer line comes in several pieces
//   taken      the bytes that a read took off the socket, which a NUL among them makes more than
//              the piece's text
//   goes on    a piece that filled the buffer without a line feed: its line goes on behind it
//   push       sending on what a socket holds back for the bytes behind it, before a wait
//   woken      a wait that the stop's descriptor ended before the client's bytes came
//   answered   a wait that the server's first bytes (or its end) ended: its reply has begun
#pragma once

#include "platform/limits.hpp"

// What a line's reads go to: the client's socket, the server's socket (whose held bytes go out
// before each wait, and whose reply ends a wait) and the descriptor that ends a wait (-1 for none
// of those two), and the longest wait for the client's next byte.
struct LineSource {
    int socket;
    int push_socket;
    int wake_fd;
    long idle_ms;
};

// Copies into at, without a wait and without taking them, the bytes that have arrived on the
// socket and are not yet taken, up to and including the first line feed, at most room of them;
// zeros stand behind them in the part of at that the copy reached. Returns their count: 0 when
// none have arrived, the stream has ended or the socket failed.
int peek_line(int socket, char* at, int room);

// One read of the line reader, as the request line's parser and the header loop see it.
struct LinePiece {
    int length;        // the text before the first NUL
    int taken;         // bytes taken: 0 at the end of the stream, -1 on a failure or the idle limit
    bool ended_line;   // the last byte taken was a line feed
    bool more_pending; // bytes behind those taken had arrived with them
    bool woken;        // the read stopped waiting because the wake descriptor became readable
    bool answered;     // the read stopped waiting because push_socket became readable
};

// What ended a wait of the line reader.
enum class Waited {
    READABLE, // the client's socket: data, the end of its stream or a pending error
    IDLE,     // the idle limit passed first
    FAILED,   // the wait itself failed
    WOKEN,    // the wake descriptor became readable first
    ANSWERED, // push_socket became readable: the server's reply (or its end) outweighs the client
};

// The wait of a line for the source's client, at most its idle limit, watching its wake
// descriptor and its push socket too (each left out when -1).
Waited wait_for_input(const LineSource& source);

// Reads up to and including the first line feed, at most size - 1 bytes, into a cleared buffer,
// waiting at most the source's idle limit for each arrival, and tells whether bytes behind the
// line had arrived with it, so that the next call takes them without a wait (those who forward
// the line may then send it on together with the next one). Before it waits for the client, it
// sends on whatever push_socket holds back, so that nothing waits for the client's next byte in
// the system's send queue. A wait also ends when wake_fd becomes readable, or push_socket does
// (its server has begun to answer): the read then stops as after a failure, with woken or
// answered set. Bytes that are pending are taken without a wait, so neither costs anything while
// the client's bytes are there.
LinePiece recv_line(const LineSource& source, char* buffer, int size);
