// Reads one line from a client with an idle limit, taking nothing behind its line feed.
#include "connection/line_reader.hpp"

#include "platform/fd_io.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Copies the pending bytes, at most room of them, without taking them or waiting, and keeps
// those up to and including the first line feed. Returns the count seen, as the peek gives it
// (0 at the end of the stream, -1 on an error or, with errno EAGAIN, when nothing is pending);
// *wanted is the count kept.
ssize_t peek_to_line_feed(int socket, char* at, size_t room, size_t* wanted) {
    ssize_t seen = recv(socket, at, room, MSG_PEEK | MSG_DONTWAIT);
    if (seen <= 0)
        return seen;
    const char* line_feed = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(seen)));
    *wanted = line_feed == nullptr ? static_cast<size_t>(seen) : line_feed - at + 1;
    // The peek left bytes of the next line in the buffer, which must stay zero behind the text.
    memset(at + *wanted, 0, static_cast<size_t>(seen) - *wanted);
    return seen;
}

// Takes the pending bytes up to and including the first line feed, at most room of them, and
// leaves the rest in the socket. Returns the count taken (0 at the end of the stream, -1 on an
// error or, with errno EAGAIN, when nothing is pending); tells whether the last byte taken was
// the line feed, and whether bytes behind those taken were pending with them.
ssize_t take_pending(int socket, char* at, size_t room, bool* ended, bool* more_pending) {
    *more_pending = false;
    size_t wanted = 0;
    ssize_t seen = peek_to_line_feed(socket, at, room, &wanted);
    if (seen <= 0)
        return seen;
    bool line_feed = at[wanted - 1] == '\n';
    ssize_t taken = recv(socket, at, wanted, 0);
    size_t kept = taken > 0 ? static_cast<size_t>(taken) : 0;
    memset(at + kept, 0, wanted - kept);
    *ended = line_feed && kept == wanted;
    *more_pending = kept == wanted && static_cast<size_t>(seen) > wanted;
    return taken;
}

// After a read that took nothing: waits for the next arrival, which counts the idle limit
// afresh. False when the line ends here, with *failed set unless the stream simply ended. Bytes
// that came with the last ones (a request's header lines) were taken without a wait.
bool await_more(ssize_t taken, const LineSource& source, LinePiece* piece, bool* failed) {
    bool pending = taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    *failed = taken < 0 && !pending;
    if (!pending)
        return false;
    if (source.push_socket >= 0)
        push_held_bytes(source.push_socket);
    Waited waited = wait_for_input(source);
    piece->woken = waited == Waited::WOKEN;
    piece->answered = waited == Waited::ANSWERED;
    *failed = waited != Waited::READABLE;
    return !*failed;
}

} // namespace

// A descriptor of -1 is left out by poll.
Waited wait_for_input(const LineSource& source) {
    pollfd wanted[3] = {
        {source.socket, POLLIN, 0}, {source.wake_fd, POLLIN, 0}, {source.push_socket, POLLIN, 0}};
    int ready = poll(wanted, 3, static_cast<int>(source.idle_ms));
    if (ready < 0)
        return Waited::FAILED;
    if (ready == 0)
        return Waited::IDLE;
    if (wanted[2].revents != 0)
        return Waited::ANSWERED;
    return wanted[1].revents != 0 ? Waited::WOKEN : Waited::READABLE;
}

int peek_line(int socket, char* at, int room) {
    size_t wanted = 0;
    return peek_to_line_feed(socket, at, static_cast<size_t>(room), &wanted) > 0
               ? static_cast<int>(wanted)
               : 0;
}

// The buffer is cleared first, so the NUL behind the last stored byte is already in place.
LinePiece recv_line(const LineSource& source, char* buffer, int size) {
    memset(buffer, 0, static_cast<size_t>(size));
    LinePiece piece{0, 0, false, false, false, false};
    size_t count = 0;
    size_t room = static_cast<size_t>(size) - 1;
    bool failed = false;
    while (!piece.ended_line && count < room) {
        ssize_t taken = take_pending(source.socket, buffer + count, room - count, &piece.ended_line,
                                     &piece.more_pending);
        if (taken > 0)
            count += static_cast<size_t>(taken);
        else if (!await_more(taken, source, &piece, &failed))
            break;
    }
    piece.taken = count > 0 ? static_cast<int>(count) : (failed ? -1 : 0);
    piece.length = static_cast<int>(strnlen(buffer, static_cast<size_t>(size)));
    return piece;
}
