// Reads one line from a client, a byte at a time, with an idle limit on each byte.
#include "connection/line_reader.hpp"

#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int MS_PER_SECOND = 1000;
constexpr int US_PER_MS = 1000;

} // namespace

int wait_for_input(int socket) {
    pollfd wanted = {socket, POLLIN, 0};
    int timeout_ms =
        static_cast<int>(INPUT_TIMEOUT.tv_sec * MS_PER_SECOND + INPUT_TIMEOUT.tv_usec / US_PER_MS);
    int ready = poll(&wanted, 1, timeout_ms);
    if (ready < 0)
        return -1;
    return ready == 0 ? 0 : 1;
}

// The buffer is cleared first, so the NUL behind the last stored byte is already in place.
int recv_line(int socket, char* buffer, int size) {
    memset(buffer, 0, static_cast<size_t>(size));
    int count = 0;
    for (;;) {
        // Read one byte at a time so that nothing behind the line is taken from the socket.
        if (wait_for_input(socket) != 1 || read(socket, buffer + count, 1) != 1)
            break;
        if (buffer[count] == '\n' || count == size - 2)
            break;
        ++count;
    }
    return static_cast<int>(strnlen(buffer, static_cast<size_t>(size)));
}
