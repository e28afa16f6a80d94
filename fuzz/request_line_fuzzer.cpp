// libFuzzer target: a client's bytes through the request line parser and then the line reader.
#include "connection/line_reader.hpp"
#include "connection/request_parser.hpp"
#include "fuzz/socket_feed.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

constexpr int LINE_SIZE = 80;
// Each read stores at most this many bytes, so the terminator always fits.
constexpr int MAX_LINE = LINE_SIZE - 1;

// What every read must leave: the length of the text before the first NUL, and that NUL.
void check_line(const char* line, int n) {
    if (n < 0 || n > MAX_LINE || line[n] != '\0' ||
        strnlen(line, LINE_SIZE) != static_cast<size_t>(n))
        abort();
}

// A served request's indices must lie inside the line in order, or the forwarder would send
// bytes from outside it.
void check_target(int status, int length, const RequestTarget& target) {
    if (status != 200 && status != 400 && status != 404 && status != 503)
        abort();
    if (status == 200 && !(0 <= target.method_end && target.method_end <= target.path_start &&
                           target.path_start <= length))
        abort();
}

// A read that stored nothing leaves the buffer all zero; that is how the end of input shows.
bool stored_nothing(const char* line) {
    for (int i = 0; i < LINE_SIZE; ++i)
        if (line[i] != '\0')
            return false;
    return true;
}

// The header loop goes on where the parser stopped, one line per read, until the input ends.
void read_remaining_lines(int socket) {
    char line[LINE_SIZE];
    for (;;) {
        int n = recv_line(socket, line, LINE_SIZE);
        check_line(line, n);
        if (stored_nothing(line))
            return;
    }
}

// The log copy is translated and written like a real one, into a sink.
int open_log() {
    static const int log_fd = open("/dev/null", O_WRONLY);
    return log_fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SocketFeed feed{};
    if (!open_feed(&feed))
        return 0;
    feed_bytes(feed, data, size);
    end_feed(feed);
    char line[LINE_SIZE];
    int length = LINE_SIZE;
    RequestTarget target{};
    int status = parse_request_line(feed.client, open_log(), line, &length, &target);
    // A 404 leaves the line cut behind the host name, for its error page.
    if (status != 404)
        check_line(line, length);
    check_target(status, length, target);
    read_remaining_lines(feed.client);
    close_feed(&feed);
    return 0;
}
