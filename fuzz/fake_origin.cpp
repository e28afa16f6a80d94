// The origin server of the header loop fuzzer: answers the header block and keeps what it was sent.
#include "fuzz/fake_origin.hpp"

#include "fuzz/fuzz_check.hpp"
#include "platform/fd_io.hpp"
#include "support/loopback.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <semaphore.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ORIGIN_BACKLOG = 16;
// Room for the longest request the fuzzer sends (-max_len and the request line) with some to
// spare; more than this counts as a fault of its own.
constexpr size_t RECEIVED_SIZE = 16384;

int listener = -1;
// Written by the origin thread before it posts connection_done, read by the fuzzer after its
// wait, so the semaphore orders every access.
char received[RECEIVED_SIZE];
size_t received_count = 0;
sem_t connection_done;

// The proxy's own line, which only the end of a header block holds.
constexpr char CLOSE_MARK[] = "\nConnection: close";

// Whether the bytes hold the proxy's "Connection: close" line and the blank line behind it.
bool has_block_end(const char* bytes, size_t n) {
    std::string_view seen(bytes, n);
    size_t mark = seen.find(CLOSE_MARK);
    if (mark == std::string_view::npos)
        return false;
    size_t line_end = seen.find('\n', mark + 1);
    return line_end != std::string_view::npos &&
           seen.find('\n', line_end + 1) != std::string_view::npos;
}

// Reads until the end of the header block, or the end of the stream when the proxy gives up on
// the block, then until the proxy closes; returns false at the end of the stream.
bool receive(int connection, bool until_block_end) {
    for (;;) {
        if (until_block_end && has_block_end(received, received_count))
            return true;
        ssize_t n = read(connection, received + received_count, RECEIVED_SIZE - received_count);
        if (n <= 0)
            return false;
        received_count += static_cast<size_t>(n);
        if (received_count == RECEIVED_SIZE)
            abort();
    }
}

// The reply and the end of the origin's stream go out once the header block is in, so the proxy
// never closes with the reply unread; then everything it sends is kept until it closes.
void serve_one(int connection) {
    received_count = 0;
    if (receive(connection, true)) {
        write_all(connection, ORIGIN_REPLY, sizeof ORIGIN_REPLY - 1);
        shutdown(connection, SHUT_WR);
        receive(connection, false);
    }
    close(connection);
    sem_post(&connection_done);
}

void* run_origin(void*) {
    for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        if (connection >= 0)
            serve_one(connection);
        else if (errno != EINTR && errno != ECONNABORTED)
            return nullptr;
    }
}

} // namespace

uint16_t start_origin() {
    LoopbackSocket origin{-1, 0};
    try {
        origin = bind_loopback(ORIGIN_BACKLOG);
    } catch (const std::runtime_error&) {
    }
    listener = origin.fd;
    if (listener < 0 || sem_init(&connection_done, 0, 0) != 0 || !start_thread(run_origin)) {
        perror("fuzz origin");
        abort();
    }
    return origin.port;
}

const char* wait_for_origin(size_t* n) {
    while (sem_wait(&connection_done) != 0 && errno == EINTR) {
    }
    *n = received_count;
    return received;
}
