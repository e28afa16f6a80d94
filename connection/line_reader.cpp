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

constexpr int WOKEN = 2;
constexpr int ANSWERED = 3;

// The wait of a line: 1 when the socket is readable, 0 after the idle limit, -1 when the wait
// failed, WOKEN when wake_fd became readable first, ANSWERED when answer_fd did (a reply that
// begins outweighs the client's next byte). A descriptor of -1 is left out by poll.
int wait_for_line(int socket, int wake_fd, int answer_fd, long idle_ms) {
    pollfd wanted[3] = {{socket, POLLIN, 0}, {wake_fd, POLLIN, 0}, {answer_fd, POLLIN, 0}};
    int ready = poll(wanted, 3, static_cast<int>(idle_ms));
    if (ready < 0)
        return -1;
    if (ready == 0)
        return 0;
    if (wanted[2].revents != 0)
        return ANSWERED;
    return wanted[1].revents != 0 ? WOKEN : 1;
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
    int waited = wait_for_line(source.socket, source.wake_fd, source.push_socket, source.idle_ms);
    piece->woken = waited == WOKEN;
    piece->answered = waited == ANSWERED;
    *failed = waited != 1;
    return !*failed;
}

} // namespace

int wait_for_input(int socket) {
    return wait_for_line(socket, -1, -1, INPUT_TIMEOUT_MS);
}

int recv_line(int socket, char* buffer, int size) {
    return read_piece(proxy_line_source(socket), buffer, size).length;
}

int recv_line_ahead(int socket, char* buffer, int size, bool* more_pending) {
    LinePiece piece = read_piece(proxy_line_source(socket), buffer, size);
    *more_pending = piece.more_pending;
    return piece.length;
}

int peek_line(int socket, char* at, int room) {
    size_t wanted = 0;
    return peek_to_line_feed(socket, at, static_cast<size_t>(room), &wanted) > 0
               ? static_cast<int>(wanted)
               : 0;
}

LineSource proxy_line_source(int socket) {
    return {socket, -1, -1, INPUT_TIMEOUT_MS};
}

// The buffer is cleared first, so the NUL behind the last stored byte is already in place.
LinePiece read_piece(const LineSource& source, char* buffer, int size) {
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
