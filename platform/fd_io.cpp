// Descriptor writes: complete writes for sockets and the console, CR LF translation for log
// files; and the draining of a socket before it is closed, or its reset when it is.
#include "platform/fd_io.hpp"

#include "platform/clock.hpp"
#include "platform/limits.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Goes on after short writes and interrupted calls; send_flags -1 writes with write(2), which
// takes any descriptor, and otherwise with send(2) and those flags.
long write_completely(int fd, const char* bytes, size_t n, int send_flags) {
    size_t done = 0;
    while (done < n) {
        ssize_t wrote = send_flags < 0 ? write(fd, bytes + done, n - done)
                                       : send(fd, bytes + done, n - done, send_flags);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return -1;
        if (wrote == 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    return static_cast<long>(done);
}

// The wait of a send that found no room: SENT when there is room again (or an error, which the
// next send tells), ANSWERED when the peer's bytes or its end came first, SILENT when neither
// came by the deadline.
SendEnd await_room(int socket, long deadline_ms) {
    for (;;) {
        long left = deadline_ms - now_ms();
        if (left <= 0)
            return SendEnd::SILENT;
        pollfd wanted = {socket, POLLOUT | POLLIN, 0};
        int ready = poll(&wanted, 1, static_cast<int>(std::min(left, long{INT_MAX})));
        if (ready < 0 && errno != EINTR)
            return SendEnd::FAILED;
        if (ready > 0)
            return (wanted.revents & POLLIN) != 0 ? SendEnd::ANSWERED : SendEnd::SENT;
    }
}

} // namespace

long write_all(int fd, const void* data, size_t n) {
    return write_completely(fd, static_cast<const char*>(data), n, -1);
}

long send_all(int socket, const void* data, size_t n, bool more_follows) {
    return write_completely(socket, static_cast<const char*>(data), n, more_follows ? MSG_MORE : 0);
}

// The send itself never waits: the common case, a socket with room, costs no more calls than a
// blocking send. Only a full send queue waits, in poll, with the peer's side watched too.
SendEnd send_watching(int socket, const void* data, size_t n, bool more_follows, long idle_ms,
                      size_t* sent) {
    const char* bytes = static_cast<const char*>(data);
    int flags = MSG_DONTWAIT | (more_follows ? MSG_MORE : 0);
    bool waiting = false; // the limit runs from the first wait since a byte went
    long deadline = 0;
    for (*sent = 0; *sent < n;) {
        ssize_t wrote = send(socket, bytes + *sent, n - *sent, flags);
        if (wrote > 0) {
            *sent += static_cast<size_t>(wrote);
            waiting = false;
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return SendEnd::FAILED;
        if (!waiting)
            deadline = now_ms() + idle_ms;
        waiting = true;
        SendEnd waited = await_room(socket, deadline);
        if (waited != SendEnd::SENT)
            return waited;
    }
    return SendEnd::SENT;
}

// What MSG_MORE holds back is corked for that call alone: taking the cork off sends it. The
// sockets that are sent to this way have Nagle's rule off from the start, so nothing else holds
// the bytes.
void push_held_bytes(int socket) {
    int off = 0;
    setsockopt(socket, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

void log_write(int fd, const void* data, size_t n) {
    if (fd < 0 || n == 0)
        return;
    const char* bytes = static_cast<const char*>(data);
    if (memchr(bytes, '\n', n) == nullptr) {
        write_all(fd, bytes, n);
        return;
    }
    char stored[2 * LOG_SLICE];
    for (size_t start = 0; start < n; start += LOG_SLICE) {
        size_t end = start + LOG_SLICE < n ? start + LOG_SLICE : n;
        size_t used = 0;
        for (size_t i = start; i < end; ++i) {
            if (bytes[i] == '\n')
                stored[used++] = '\r';
            stored[used++] = bytes[i];
        }
        write_all(fd, stored, used);
    }
}

// Closing a socket with unread input resets the connection, and a reset makes the peer's system
// discard what it has not read yet (a reply, an error page, the end of the stream). So input
// that has already arrived (header lines behind a refused request line, a request body, the
// request of a client that is turned away) is read and dropped, without waiting for more.
void reset_on_close(int socket) {
    struct linger abrupt = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
}

void discard_pending_input(int socket) {
    char chunk[DRAIN_CHUNK];
    for (size_t taken = 0; taken < DRAIN_LIMIT;) {
        ssize_t n = recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0)
            return;
        taken += static_cast<size_t>(n);
    }
}
