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
