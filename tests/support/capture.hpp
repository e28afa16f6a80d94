// Test helpers: capture what a routine writes to a descriptor, and a connected socket pair.
#pragma once

#include <functional>
#include <string>

// Runs the routine on a fresh temporary file's descriptor and returns the bytes it holds.
std::string capture(const std::function<void(int)>& routine);

// A connected pair of stream sockets: [0] is the near end, [1] the far end.
struct SocketPair {
    int end[2];
};

SocketPair make_socket_pair();
void close_pair(SocketPair pair);

// Writes the bytes whole to the descriptor.
void send_bytes(int fd, const std::string& bytes);

// Reads from the descriptor until end of stream.
std::string read_to_end(int fd);
