// A worker's connection, from its request line to its done line and the client's close.
#include "connection/worker.hpp"

#include "connection/header_block.hpp"
#include "connection/loop_guard.hpp"
#include "connection/relay.hpp"
#include "connection/request_line.hpp"
#include "output/error_page.hpp"
#include "output/trace_line.hpp"
#include "platform/clock.hpp"
#include "platform/fd_io.hpp"

#include <algorithm>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Opens and connects the socket to the target; a refused connection leaves no socket behind.
// Nagle's rule is off: the request goes out in whole lines and chunks, and what is to wait for
// the next line is sent with MSG_MORE.
Outcome open_server_socket(ConnectionContext* connection) {
    int server_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (server_socket < 0)
        return refusal(Refused::NO_SOCKET);
    int on = 1;
    setsockopt(server_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(connection->target.port);
    server.sin_addr.s_addr = connection->target.server_address;
    if (connect(server_socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(server_socket);
        return refusal(Refused::NO_CONNECTION);
    }
    connection->server_socket = server_socket;
    return GO_ON;
}

// The connect line, on descriptor 0 and in the log, once the target is known.
Outcome announce_target(ConnectionContext* connection) {
    write_connect_line(trace_route(*connection), connection->record.client_address,
                       connection->target.server_address, connection->target.port);
    return GO_ON;
}

using Step = Outcome (*)(ConnectionContext*);

// The steps of one request, in order; each either lets the request go on or ends it.
constexpr Step STEPS[] = {parse_request_line, announce_target,  guard_loop,
                          open_server_socket, send_origin_form, forward_header_block,
                          relay_response};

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
void drain_until_closed(int socket, const CloseLimits& limits) {
    shutdown(socket, SHUT_WR);
    char chunk[LINGER_CHUNK];
    long deadline = now_ms() + limits.linger_total_ms;
    for (long left = limits.linger_total_ms; left > 0; left = deadline - now_ms()) {
        pollfd wanted = {socket, POLLIN, 0};
        int ready = poll(&wanted, 1, static_cast<int>(std::min(left, limits.linger_read_ms)));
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
void reset(int socket, const CloseLimits& limits) {
    long deadline = now_ms() + limits.reset_flush_ms;
    int queued = 0;
    while (ioctl(socket, SIOCOUTQ, &queued) == 0 && queued > 0 && now_ms() < deadline)
        poll(nullptr, 0, RESET_FLUSH_STEP_MS);
    reset_on_close(socket);
}

} // namespace

// The done line and the log's end come when the reply is over; the client's close may still
// wait for what the client sends, and the slot stays busy until it is closed.
void serve_connection(const ConnectionRecord& record) {
    ConnectionContext connection;
    begin_context(&connection, record);
    Outcome outcome = handle_connection(&connection);
    write_done_line(trace_route(connection), static_cast<int>(outcome.status));
    if (record.log_fd != -1)
        close(record.log_fd);
    close_client(connection, outcome.close);
}

// Every refusal is answered here, once the request has come as far as it could. The server must
// not act on half a request: it sees its connection end before the client gets a page.
Outcome handle_connection(ConnectionContext* connection) {
    Outcome outcome = GO_ON;
    for (Step step : STEPS) {
        outcome = step(connection);
        if (outcome.over)
            break;
    }
    if (connection->server_socket >= 0)
        close(connection->server_socket);
    answer_refusal(connection->record.client_socket, outcome);
    return outcome;
}

void close_client(const ConnectionContext& connection, ClientClose how) {
    int socket = connection.record.client_socket;
    if (how == ClientClose::RESET)
        reset(socket, connection.limits.close);
    else if (still_sending(socket, how))
        drain_until_closed(socket, connection.limits.close);
    close(socket);
}

int answer_refusal(int client_socket, const Outcome& outcome) {
    int code = static_cast<int>(outcome.status);
    if (outcome.message != nullptr)
        send_error_page(client_socket, code, outcome.message, outcome.detail);
    return code;
}
