// A worker's connection, from its request line to its done line and the client's close.
#include "connection/worker.hpp"

#include "connection/header_block.hpp"
#include "connection/header_log.hpp"
#include "connection/loop_guard.hpp"
#include "connection/relay.hpp"
#include "connection/request_line.hpp"
#include "connection/request_target.hpp"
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

// The line goes to the server in one write and then to the log; when it does not go whole, the
// log keeps only the method. When the next line has arrived too, the system may hold this one
// back to send both in one segment.
SendEnd send_origin_form(const ConnectionContext& connection) {
    TextBuilder origin{};
    size_t method =
        append_origin_form(&origin, connection.line, connection.length, connection.target);
    size_t went = 0;
    SendEnd end =
        send_watching(connection.server_socket, origin.bytes, origin.used,
                      connection.target.more_pending, connection.limits.relay.idle_ms, &went);
    log_origin_form(connection.admitted.log_fd, origin.bytes,
                    end == SendEnd::SENT ? origin.used : method);
    return end;
}

// Opens and connects the socket to the target; a refused connection leaves no socket behind.
// Nagle's rule is off: the request goes out in whole lines and chunks, and what is to wait for
// the next line is sent with MSG_MORE.
Refusal open_server_socket(ConnectionContext* connection) {
    int server_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (server_socket < 0)
        return {Status::INTERNAL_SERVER_ERROR, NO_SOCKET_MESSAGE, nullptr};
    int on = 1;
    setsockopt(server_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(connection->target.port);
    server.sin_addr.s_addr = connection->target.server_address;
    if (connect(server_socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(server_socket);
        return {Status::SERVICE_UNAVAILABLE, NO_CONNECTION_MESSAGE, nullptr};
    }
    connection->server_socket = server_socket;
    return NO_REFUSAL;
}

constexpr Refusal LOOP = {Status::FORBIDDEN, LOOP_MESSAGE, nullptr};
constexpr Refusal UNFINISHED_BLOCK = {Status::BAD_REQUEST, BAD_REQUEST_MESSAGE, nullptr};
constexpr Refusal NO_ANSWER = {Status::GATEWAY_TIMEOUT, NO_ANSWER_MESSAGE, nullptr};

// Passes the request line and the header block on, then the body and the reply; a block cut
// short is refused, and so is a request whose server stayed silent before any reply. A server
// that answered or failed before the block was through gets nothing more: the rest of the
// request is read and let go while its reply is relayed.
Refusal forward_request(ConnectionContext* connection, RelayOutcome* relayed) {
    SendEnd line = send_origin_form(*connection);
    BlockEnd end = line == SendEnd::SENT ? forward_header_block(connection) : stopped_block(line);
    if (end == BlockEnd::CUT)
        return UNFINISHED_BLOCK;
    if (end == BlockEnd::SILENT)
        return NO_ANSWER;
    *relayed = relay_exchange(*connection, end != BlockEnd::COMPLETE);
    if (relayed->status == static_cast<int>(Status::GATEWAY_TIMEOUT) && !relayed->reply_begun)
        return NO_ANSWER;
    return NO_REFUSAL;
}

// What became of a request: the done line's status and how its client's connection is to end.
struct ConnectionOutcome {
    int status;
    ClientClose close;
};

ConnectionOutcome refused(int client_socket, const Refusal& refusal) {
    return {answer_refusal(client_socket, refusal), ClientClose::CLOSE};
}

// The steps of one request, in order. Every refusal is answered here, once the request has come
// as far as it could.
ConnectionOutcome carry_request(ConnectionContext* connection) {
    int client_socket = connection->admitted.client_socket;
    Refusal refusal = parse_request_line(connection);
    if (refusal.status != Status::OK)
        return refused(client_socket, refusal);
    write_connect_line(trace_route(*connection), connection->admitted.client_address,
                       connection->target.server_address, connection->target.port);
    if (loops_back(*connection))
        return refused(client_socket, LOOP);
    refusal = open_server_socket(connection);
    if (refusal.status != Status::OK)
        return refused(client_socket, refusal);
    RelayOutcome relayed{};
    refusal = forward_request(connection, &relayed);
    // The server must not act on half a request: it sees the connection end first.
    close(connection->server_socket);
    if (refusal.status != Status::OK)
        return refused(client_socket, refusal);
    return {relayed.status, relayed.close};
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
    reset_on_close(socket);
}

} // namespace

// The done line and the log's end come when the reply is over; the client's close may still
// wait for what the client sends, and the slot stays busy until it is closed.
void serve_connection(const ConnectionRecord& record) {
    ConnectionContext connection;
    begin_context(&connection, record);
    ConnectionOutcome outcome = carry_request(&connection);
    write_done_line(trace_route(connection), outcome.status);
    if (record.log_fd != -1)
        close(record.log_fd);
    close_client(record.client_socket, outcome.close);
}

int handle_connection(const ConnectionRecord& record) {
    ConnectionContext connection;
    begin_context(&connection, record);
    return carry_request(&connection).status;
}

void close_client(int socket, ClientClose how) {
    if (how == ClientClose::RESET)
        reset(socket);
    else if (still_sending(socket, how))
        drain_until_closed(socket);
    close(socket);
}

int answer_refusal(int client_socket, const Refusal& refusal) {
    int code = static_cast<int>(refusal.status);
    if (refusal.message != nullptr)
        send_error_page(client_socket, code, refusal.message, refusal.detail);
    return code;
}

void reset_on_close(int socket) {
    struct linger abrupt = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
}
