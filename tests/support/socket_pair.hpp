// Connected socket pairs that stand in for a client or a server, and the writes and reads on them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A connected pair of stream sockets: [0] is the near end, [1] the far end.
struct SocketPair {
    int end[2];
};

// Throws std::runtime_error when the system gives no sockets.
SocketPair make_socket_pair();
void close_pair(SocketPair pair);

// Writes the n bytes whole, going on after short and interrupted writes. False when a write
// fails, on a non-blocking descriptor also when the rest does not fit its buffer.
bool write_whole(int fd, const void* bytes, size_t n);

// As write_whole, throwing std::runtime_error when a write fails.
void send_bytes(int fd, std::string_view bytes);

// Reads until the end of the stream or a failed read; on a non-blocking descriptor that is what
// is waiting there now.
std::string read_to_end(int fd);

// Returns once the socket holds no unread bytes, so that what is sent to it next reaches its
// reader as a read of its own.
void wait_until_taken(int reader_end);
