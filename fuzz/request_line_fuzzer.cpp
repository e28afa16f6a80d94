// libFuzzer target: a client's bytes through the request line parser and then the line reader.
#include "connection/line_reader.hpp"
#include "connection/request_parser.hpp"
#include "fuzz/fuzz_check.hpp"
#include "support/log_text.hpp"
#include "support/socket_pair.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>

namespace {

// Each read stores at most this many bytes, so the terminator always fits.
constexpr size_t MAX_PIECE = LINE_SIZE - 1;
// A shorter request line is refused as a bad request.
constexpr int MIN_REQUEST_LINE = 4;

// What one read takes from the input: up to and including the first line feed, at most 79.
size_t piece_length(const uint8_t* data, size_t size) {
    size_t limit = std::min(size, MAX_PIECE);
    const void* line_feed = memchr(data, '\n', limit);
    return line_feed == nullptr ? limit : static_cast<const uint8_t*>(line_feed) - data + 1;
}

// The length that a read of the piece reports: the bytes before its first NUL.
int text_length(const uint8_t* piece, size_t length) {
    const void* nul = memchr(piece, '\0', length);
    return static_cast<int>(nul == nullptr ? length : static_cast<const uint8_t*>(nul) - piece);
}

// A read leaves its piece in the buffer and zeros behind it.
void check_buffer(const char* line, const uint8_t* piece, size_t length) {
    if (memcmp(line, piece, length) != 0)
        fail("the buffer does not hold the bytes as they came");
    for (size_t i = length; i < LINE_SIZE; ++i)
        if (line[i] != '\0')
            fail("the buffer is not zero behind the line");
}

} // namespace

namespace {

// A refused request gets the page of its status and a served one nothing; 400 is for lines
// shorter than four bytes, and for them alone.
void check_answer(int status, int length, const std::string& sent) {
    if (status != 200 && status != 400 && status != 404 && status != 503)
        fail("the parser returned a status of its own");
    if ((status == 400) != (length < MIN_REQUEST_LINE))
        fail("a bad request is one of fewer than four bytes");
    std::string head = "HTTP/1.0 " + std::to_string(status) + " ";
    if (status == 200 ? !sent.empty() : sent.rfind(head, 0) != 0)
        fail("the client did not get the page of the status");
}

// A served request's indices lie inside the line and in order, or the forwarder would send
// bytes from outside it.
void check_target(int status, int length, const RequestTarget& target) {
    if (status == 200 && !(0 <= target.method_end && target.method_end <= target.path_start &&
                           target.path_start <= length))
        fail("the target's indices lie outside the line");
}

// The header loop reads on where the parser stopped, one piece per read, until the input ends
// and a last read finds nothing.
void check_remaining_reads(int socket, const uint8_t* data, size_t size) {
    char line[LINE_SIZE];
    for (;;) {
        size_t length = piece_length(data, size);
        int n = recv_line(socket, line, LINE_SIZE);
        check_buffer(line, data, length);
        if (n != text_length(data, length))
            fail("a read's result is not the length of the text before its first NUL");
        if (length == 0)
            return;
        data += length;
        size -= length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool restarting = restart_after_alarm();
    (void)restarting;
    SocketPair feed = make_socket_pair();
    // The fuzzer writes and later reads on one thread; a full buffer must not stop it.
    fcntl(feed.end[1], F_SETFL, fcntl(feed.end[1], F_GETFL) | O_NONBLOCK);
    if (!write_whole(feed.end[1], data, size))
        fail("the input does not fit a socket's buffer: lower -max_len");
    shutdown(feed.end[1], SHUT_WR);
    int log_fd = empty_memory_log();
    char line[LINE_SIZE];
    int length = LINE_SIZE;
    RequestTarget target{};
    int status = parse_request_line(feed.end[0], log_fd, line, &length, &target);
    size_t first = piece_length(data, size);
    if (length != text_length(data, first))
        fail("the request line's length is not that of the text before its first NUL");
    // A 404 leaves the line cut behind the host name, for its error page.
    if (status != 404)
        check_buffer(line, data, first);
    if (read_log(log_fd) != as_logged(std::string(reinterpret_cast<const char*>(data), length)))
        fail("the log does not hold the request line as read");
    check_answer(status, length, read_to_end(feed.end[1]));
    check_target(status, length, target);
    check_remaining_reads(feed.end[0], data + first, size - first);
    close_pair(feed);
    return 0;
}
