// Connected socket pairs that stand in for a client or a server, and the writes and reads on them.
#include "support/socket_pair.hpp"

#include <cerrno>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

SocketPair make_socket_pair() {
    SocketPair pair{};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair.end) != 0)
        throw std::runtime_error("socketpair");
    return pair;
}

void close_pair(SocketPair pair) {
    close(pair.end[0]);
    close(pair.end[1]);
}

bool write_whole(int fd, const void* bytes, size_t n) {
    const char* next = static_cast<const char*>(bytes);
    while (n > 0) {
        ssize_t wrote = write(fd, next, n);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        next += wrote;
        n -= static_cast<size_t>(wrote);
    }
    return true;
}

void send_bytes(int fd, std::string_view bytes) {
    if (!write_whole(fd, bytes.data(), bytes.size()))
        throw std::runtime_error("write");
}

std::string read_to_end(int fd) {
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
}

// The reader takes the bytes on another thread; yielding lets it run on a busy machine too.
void wait_until_taken(int reader_end) {
    int unread = 1;
    while (unread > 0 && ioctl(reader_end, FIONREAD, &unread) == 0)
        sched_yield();
}
