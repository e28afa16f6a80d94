// How a client's connection ends once its request is over: closed, closed after a lingering
// wait for what the client still sends, or reset.
#include "connection/client_close.hpp"

#include "platform/limits.hpp"

#include <algorithm>
#include <cerrno>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr long MS_PER_SECOND = 1000;
constexpr long NS_PER_MS = 1000L * 1000;

long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * MS_PER_SECOND + now.tv_nsec / NS_PER_MS;
}

// Whether the client is still sending: bytes from it wait unread, or (told so) it was sending
// what the server no longer took. A client that has ended its stream or failed is not.
bool still_sending(int socket, ClientClose how) {
    char byte = 0;
    ssize_t n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return true;
    bool nothing_yet = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return nothing_yet && how == ClientClose::LINGER;
}

// Reads and drops until the client closes, fails, or is silent for a read's limit, within the
// limit in all.
void drain_until_closed(int socket) {
    shutdown(socket, SHUT_WR);
    char chunk[LINGER_CHUNK];
    long deadline = now_ms() + LINGER_TOTAL_LIMIT_MS;
    for (long left = LINGER_TOTAL_LIMIT_MS; left > 0; left = deadline - now_ms()) {
        pollfd wanted = {socket, POLLIN, 0};
        int ready = poll(&wanted, 1, static_cast<int>(std::min(left, LINGER_READ_LIMIT_MS)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        ssize_t n = recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return;
    }
}

// The bytes still in the send queue would be thrown away by the reset: they get their time.
void reset(int socket) {
    long deadline = now_ms() + RESET_FLUSH_LIMIT_MS;
    int queued = 0;
    while (ioctl(socket, SIOCOUTQ, &queued) == 0 && queued > 0 && now_ms() < deadline)
        poll(nullptr, 0, RESET_FLUSH_STEP_MS);
    struct linger abrupt = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
}

} // namespace

void close_client(int socket, ClientClose how) {
    if (how == ClientClose::RESET)
        reset(socket);
    else if (still_sending(socket, how))
        drain_until_closed(socket);
    close(socket);
}
