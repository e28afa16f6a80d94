// Carries one request from the client to its server and the reply back.
#include "connection/forwarder.hpp"

#include "connection/header_block.hpp"
#include "connection/line_reader.hpp"
#include "connection/loop_guard.hpp"
#include "connection/relay.hpp"
#include "connection/request_line.hpp"
#include "output/trace_line.hpp"
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The line goes to the server in one write and then to the log; when the write fails, the log
// keeps only the method, as the server got nothing. When the next line has arrived too, the
// system may hold this one back to send both in one segment.
bool send_origin_form(int server_socket, int log_fd, const char* line, int length,
                      const RequestTarget& target) {
    TextBuilder origin{};
    size_t method = append_origin_form(&origin, line, length, target);
    bool sent = send_all(server_socket, origin.bytes, origin.used, target.more_pending) ==
                static_cast<long>(origin.used);
    log_write(log_fd, origin.bytes, sent ? origin.used : method);
    return sent;
}

// Opens and connects the socket to the target; a refused connection leaves no socket behind.
// Nagle's rule is off: the request goes out in whole lines and chunks, and what is to wait for
// the next line is sent with MSG_MORE.
Refusal open_server_socket(const RequestTarget& target, int* server_socket) {
    *server_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (*server_socket < 0)
        return {Status::INTERNAL_SERVER_ERROR, NO_SOCKET_MESSAGE, nullptr};
    int on = 1;
    setsockopt(*server_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(target.port);
    server.sin_addr.s_addr = target.server_address;
    if (connect(*server_socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(*server_socket);
        return {Status::SERVICE_UNAVAILABLE, NO_CONNECTION_MESSAGE, nullptr};
    }
    return NO_REFUSAL;
}

constexpr Refusal LOOP = {Status::FORBIDDEN, LOOP_MESSAGE, nullptr};
constexpr Refusal UNFINISHED_BLOCK = {Status::BAD_REQUEST, BAD_REQUEST_MESSAGE, nullptr};

// Passes the header block on, then the body and the reply; a block cut short is refused.
Refusal forward_request(const ConnectionRecord& record, int server_socket, char* line, int length) {
    HeaderRoute route{record.client_socket, server_socket, record.log_fd};
    if (forward_header_block(route, line, length) == BlockEnd::CUT)
        return UNFINISHED_BLOCK;
    relay_response(server_socket, record.client_socket, record.log_fd);
    return NO_REFUSAL;
}

} // namespace

// Every refusal is answered here, once the request has come as far as it could.
int handle_connection(const ConnectionRecord& record) {
    char line[LINE_SIZE];
    int length = LINE_SIZE;
    RequestTarget target{};
    Refusal refusal = parse_request_line(record.client_socket, record.stop_notice, record.log_fd,
                                         line, &length, &target);
    if (refusal.status != Status::OK)
        return answer_refusal(record.client_socket, refusal);
    write_connect_line({record.settings->trace_fd, record.slot, record.log_fd},
                       record.client_address, target.server_address, target.port);
    if (loops_back(line, target, record.settings->listening_port))
        return answer_refusal(record.client_socket, LOOP);
    int server_socket = -1;
    refusal = open_server_socket(target, &server_socket);
    if (refusal.status != Status::OK)
        return answer_refusal(record.client_socket, refusal);
    if (!send_origin_form(server_socket, record.log_fd, line, length, target)) {
        close(server_socket);
        return static_cast<int>(Status::BAD_GATEWAY);
    }
    refusal = forward_request(record, server_socket, line, length);
    // The server must not act on half a request: it sees the connection end first.
    close(server_socket);
    if (refusal.status != Status::OK)
        return answer_refusal(record.client_socket, refusal);
    return static_cast<int>(Status::OK);
}
