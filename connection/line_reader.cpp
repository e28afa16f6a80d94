// Reads one line from a client with an idle limit, taking nothing behind its line feed.
#include "connection/line_reader.hpp"

#include "platform/fd_io.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Takes the pending bytes up to and including the first line feed, at most room of them, and
// leaves the rest in the socket. Returns the count taken (0 at the end of the stream, -1 on an
// error or, with errno EAGAIN, when nothing is pending); tells whether the last byte taken was
// the line feed, and whether bytes behind those taken were pending with them.
ssize_t take_pending(int socket, char* at, size_t room, bool* ended, bool* more_pending) {
    *more_pending = false;
    ssize_t seen = recv(socket, at, room, MSG_PEEK | MSG_DONTWAIT);
    if (seen <= 0)
        return seen;
    const char* line_feed = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(seen)));
    size_t wanted = line_feed == nullptr ? static_cast<size_t>(seen) : line_feed - at + 1;
    // The peek left bytes of the next line in the buffer, which must stay zero behind the text.
    memset(at + wanted, 0, static_cast<size_t>(seen) - wanted);
    ssize_t taken = recv(socket, at, wanted, 0);
    size_t kept = taken > 0 ? static_cast<size_t>(taken) : 0;
    memset(at + kept, 0, wanted - kept);
    *ended = line_feed != nullptr && kept == wanted;
    *more_pending = kept == wanted && static_cast<size_t>(seen) > wanted;
    return taken;
}

} // namespace

int wait_for_input(int socket) {
    pollfd wanted = {socket, POLLIN, 0};
    int ready = poll(&wanted, 1, static_cast<int>(INPUT_TIMEOUT_MS));
    if (ready < 0)
        return -1;
    return ready == 0 ? 0 : 1;
}

int recv_line(int socket, char* buffer, int size) {
    return read_piece(socket, buffer, size, -1).length;
}

int recv_line_ahead(int socket, char* buffer, int size, bool* more_pending) {
    LinePiece piece = read_piece(socket, buffer, size, -1);
    *more_pending = piece.more_pending;
    return piece.length;
}

// The buffer is cleared first, so the NUL behind the last stored byte is already in place.
LinePiece read_piece(int socket, char* buffer, int size, int push_socket) {
    memset(buffer, 0, static_cast<size_t>(size));
    LinePiece piece{0, 0, false, false};
    size_t count = 0;
    size_t room = static_cast<size_t>(size) - 1;
    bool failed = false;
    while (!piece.ended_line && count < room) {
        ssize_t taken = take_pending(socket, buffer + count, room - count, &piece.ended_line,
                                     &piece.more_pending);
        if (taken > 0) {
            count += static_cast<size_t>(taken);
            continue;
        }
        // Nothing pending: wait for the next arrival, which counts the idle limit afresh. Bytes
        // that came with the last ones (a request's header lines) are taken without a wait.
        bool pending = taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (pending && push_socket >= 0)
            push_held_bytes(push_socket);
        failed = taken < 0 && (!pending || wait_for_input(socket) != 1);
        if (!pending || failed)
            break;
    }
    piece.taken = count > 0 ? static_cast<int>(count) : (failed ? -1 : 0);
    piece.length = static_cast<int>(strnlen(buffer, static_cast<size_t>(size)));
    return piece;
}
