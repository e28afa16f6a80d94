// Carries one request from the client to its server and the reply back.
#include "connection/forwarder.hpp"

#include "connection/header_log.hpp"
#include "connection/line_reader.hpp"
#include "connection/loop_guard.hpp"
#include "connection/request_parser.hpp"
#include "output/error_page.hpp"
#include "output/number_writer.hpp"
#include "output/trace_line.hpp"
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The text as forwarded ends its line. The reader stops at the first line feed, so a line feed
// can only be the last byte.
bool ends_line(const char* text, int n) {
    return n >= 1 && text[n - 1] == '\n';
}

// The log's copy of the connect line is the trace line without its "[slot] " prefix.
void write_connect_line(const ConnectionRecord& record, const RequestTarget& target) {
    TextBuilder line{};
    begin_trace_line(&line, record.slot);
    size_t prefix = line.used;
    write_ipv4(&line, record.client_address);
    append_text(&line, " => ");
    write_ipv4(&line, target.server_address);
    append_bytes(&line, ":", 1);
    write_decimal(&line, ntohs(target.server_port));
    end_trace_line(&line);
    log_write(record.log_fd, line.bytes + prefix, line.used - prefix);
}

// The method (without any non-letters in front of it) and the path: scheme, host and port go.
// The line goes to the server in one write and then to the log; when the write fails, the log
// keeps only the method, as the server got nothing. When the next line has arrived too, the
// system may hold this one back to send both in one segment.
bool send_origin_form(int server_socket, int log_fd, const char* line, int length,
                      const RequestTarget& target) {
    int k = 0;
    while (k < target.method_end && !is_letter(line[k]))
        ++k;
    TextBuilder origin{};
    append_bytes(&origin, line + k, static_cast<size_t>(target.method_end - k));
    size_t method = origin.used;
    if (target.root_path)
        append_bytes(&origin, "/", 1);
    append_bytes(&origin, line + target.path_start,
                 static_cast<size_t>(length - target.path_start));
    bool sent = send_all(server_socket, origin.bytes, origin.used, target.more_pending) ==
                static_cast<long>(origin.used);
    log_write(log_fd, origin.bytes, sent ? origin.used : method);
    return sent;
}

// Opens and connects the socket to the target; returns 200, or the code of the page sent.
int open_server_socket(int client_socket, const RequestTarget& target, int* server_socket) {
    *server_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (*server_socket < 0) {
        send_error_page(client_socket, 500, "Unable to open socket", nullptr);
        return 500;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = target.server_port;
    server.sin_addr.s_addr = target.server_address;
    if (connect(*server_socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        send_error_page(client_socket, 503, "Unable to connect", nullptr);
        close(*server_socket);
        return 503;
    }
    return 200;
}

// The reader stops right after a line feed and zeroes the rest, so a line feed anywhere in the
// buffer, even behind a NUL, means that the read ended the client's line. The server gets only
// the text before the NUL, but the client's next line begins behind it all the same, and the
// log's copy must know that to find a credential line there.
bool read_reached_line_feed(const char* line) {
    return memchr(line, '\n', LINE_SIZE) != nullptr;
}

// The blank line that ends the header block, after a piece that ended a line: a piece of at
// most two bytes that holds a line feed. That counts "\n" and "\r\n", and also any one byte and
// a line feed, such as "x\n".
bool is_blank_line(const char* line, int n) {
    return n <= 2 && (line[0] == '\n' || line[1] == '\n');
}

// Sends what the system holds back for a line that did not come after all (the client's
// connection failed between the two), so that the server is not left without it.
void send_held_lines(int server_socket) {
    int on = 1;
    setsockopt(server_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Forwards header lines as they come until the blank line, the end of input or a failed write.
// after_line_end tells whether the request line as forwarded ended its line, and held whether
// it went with more_follows. A line is held back only while the next one is in hand, and the
// blank line never, so the server has every line before the proxy waits for anything.
void forward_header_block(int client_socket, int server_socket, int log_fd, char* line,
                          bool after_line_end, bool held) {
    // With logging off, no line is searched for the log's sake.
    bool logging = log_fd != -1;
    HeaderLogState log_state{logging && read_reached_line_feed(line), false, false, false};
    for (;;) {
        bool more_pending = false;
        int n = recv_line_ahead(client_socket, line, LINE_SIZE, &more_pending);
        if (logging)
            log_header_piece(log_fd, &log_state, line, n, read_reached_line_feed(line));
        bool blank = after_line_end && is_blank_line(line, n);
        if (n <= 0 && held)
            send_held_lines(server_socket);
        held = more_pending && !blank;
        bool sent = send_all(server_socket, line, static_cast<size_t>(n), held) == n;
        if (blank || n <= 0 || !sent)
            return;
        // A line feed that arrives alone completes the line that filled the piece before it.
        after_line_end = ends_line(line, n);
    }
}

} // namespace

int relay_response(int server_socket, int client_socket, int log_fd) {
    char chunk[RELAY_CHUNK];
    for (;;) {
        ssize_t n = read(server_socket, chunk, sizeof chunk);
        if (n <= 0)
            break;
        log_write(log_fd, chunk, static_cast<size_t>(n));
        if (write_all(client_socket, chunk, static_cast<size_t>(n)) <= 0)
            break;
    }
    return 0;
}

int handle_connection(const ConnectionRecord& record) {
    char line[LINE_SIZE];
    int length = LINE_SIZE;
    RequestTarget target{};
    int status = parse_request_line(record.client_socket, record.log_fd, line, &length, &target);
    if (status != 200)
        return status;
    write_connect_line(record, target);
    if (loops_back(line, target, record.listening_port)) {
        send_error_page(record.client_socket, 403, "Request loops back to this proxy", nullptr);
        return 403;
    }
    int server_socket = -1;
    status = open_server_socket(record.client_socket, target, &server_socket);
    if (status != 200)
        return status;
    if (!send_origin_form(server_socket, record.log_fd, line, length, target)) {
        close(server_socket);
        return 502;
    }
    forward_header_block(record.client_socket, server_socket, record.log_fd, line,
                         ends_line(line, length), target.more_pending);
    relay_response(server_socket, record.client_socket, record.log_fd);
    close(server_socket);
    return 200;
}
