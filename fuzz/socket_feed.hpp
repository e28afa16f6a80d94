// Hands a fuzz input to the proxy's code as a client connection that sends it and then ends.
#pragma once

#include <cstddef>

// A connected pair of stream sockets: the code under test reads from client, the fuzzer writes
// into peer and keeps it open so that error pages and replies sent to the client have room.
struct SocketFeed {
    int client;
    int peer;
};

// Opens the pair; false when the system gave no sockets.
bool open_feed(SocketFeed* feed);

// Queues bytes for the client end without ever blocking; false when they did not all fit the
// pair's buffer (the rest is dropped), so keep inputs small (-max_len) to have them arrive whole.
bool feed_bytes(const SocketFeed& feed, const void* bytes, size_t n);

// Ends the client's input: after the queued bytes its reads see the end of the stream.
void end_feed(const SocketFeed& feed);

void close_feed(SocketFeed* feed);
