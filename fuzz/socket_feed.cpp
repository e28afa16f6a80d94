// Hands a fuzz input to the proxy's code as a client connection that sends it and then ends.
#include "fuzz/socket_feed.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

bool open_feed(SocketFeed* feed) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return false;
    feed->client = ends[0];
    feed->peer = ends[1];
    // The fuzzer writes and later reads on one thread; a full buffer must not stop it.
    fcntl(feed->peer, F_SETFL, fcntl(feed->peer, F_GETFL) | O_NONBLOCK);
    return true;
}

bool feed_bytes(const SocketFeed& feed, const void* bytes, size_t n) {
    const char* next = static_cast<const char*>(bytes);
    while (n > 0) {
        ssize_t wrote = write(feed.peer, next, n);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        next += wrote;
        n -= static_cast<size_t>(wrote);
    }
    return true;
}

void end_feed(const SocketFeed& feed) {
    shutdown(feed.peer, SHUT_WR);
}

void close_feed(SocketFeed* feed) {
    close(feed->client);
    close(feed->peer);
    feed->client = feed->peer = -1;
}
