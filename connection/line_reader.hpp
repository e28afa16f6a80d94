// Reads one line from a client with an idle limit, taking nothing behind its line feed.
#pragma once

#include "platform/limits.hpp"

// 1 when the socket is readable (data, end of stream or a pending error), 0 after
// INPUT_TIMEOUT without that, -1 when the wait failed.
int wait_for_input(int socket);

// Reads up to and including the first line feed, at most size - 1 bytes, into a cleared buffer.
// Returns the length of the text before the first NUL; 0 when nothing came.
int recv_line(int socket, char* buffer, int size);

// recv_line that also tells whether bytes behind the line had arrived with it, so that the next
// call takes them without a wait. Those who forward the line may then send it on together with
// the next one.
int recv_line_ahead(int socket, char* buffer, int size, bool* more_pending);

// One read of the line reader as the header loop sees it.
struct LinePiece {
    int length;        // the text before the first NUL
    int taken;         // bytes taken: 0 at the end of the stream, -1 on a failure or the idle limit
    bool ended_line;   // the last byte taken was a line feed
    bool more_pending; // bytes behind those taken had arrived with them
    bool woken;        // the read stopped waiting because the wake descriptor became readable
};

// recv_line for those who forward what they read: before it waits for the client, it sends on
// whatever push_socket holds back (-1 for none), so that nothing waits for the client's next
// byte in the system's send queue.
LinePiece read_piece(int socket, char* buffer, int size, int push_socket);

// recv_line_ahead whose waits also end when wake_fd (-1 for none) becomes readable: the read
// then stops as after a failure, with woken set. Bytes that are pending are taken without a
// wait, so wake_fd costs nothing while the client's bytes are there.
LinePiece read_first_piece(int socket, char* buffer, int size, int wake_fd);
