// A worker's life: the slot it serves, one connection after another, and each connection from
// its request line to its done line.
#include "connection/worker.hpp"

#include "connection/header_block.hpp"
#include "connection/loop_guard.hpp"
#include "connection/relay.hpp"
#include "connection/request_line.hpp"
#include "output/error_page.hpp"
#include "output/trace_line.hpp"
#include "platform/fd_io.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The line goes to the server in one write and then to the log; when the write fails, the log
// keeps only the method, as the server got nothing. When the next line has arrived too, the
// system may hold this one back to send both in one segment.
bool send_origin_form(const ConnectionContext& connection) {
    TextBuilder origin{};
    size_t method =
        append_origin_form(&origin, connection.line, connection.length, connection.target);
    bool sent = send_all(connection.server_socket, origin.bytes, origin.used,
                         connection.target.more_pending) == static_cast<long>(origin.used);
    log_write(connection.admitted.log_fd, origin.bytes, sent ? origin.used : method);
    return sent;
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

// Passes the header block on, then the body and the reply; a block cut short is refused.
Refusal forward_request(ConnectionContext* connection) {
    if (forward_header_block(connection) == BlockEnd::CUT)
        return UNFINISHED_BLOCK;
    relay_response(connection->server_socket, connection->admitted.client_socket,
                   connection->admitted.log_fd);
    return NO_REFUSAL;
}

// The steps of one request, in order. Every refusal is answered here, once the request has come
// as far as it could.
int serve_request(ConnectionContext* connection) {
    int client_socket = connection->admitted.client_socket;
    Refusal refusal = parse_request_line(connection);
    if (refusal.status != Status::OK)
        return answer_refusal(client_socket, refusal);
    write_connect_line(trace_route(*connection), connection->admitted.client_address,
                       connection->target.server_address, connection->target.port);
    if (loops_back(*connection))
        return answer_refusal(client_socket, LOOP);
    refusal = open_server_socket(connection);
    if (refusal.status != Status::OK)
        return answer_refusal(client_socket, refusal);
    if (!send_origin_form(*connection)) {
        close(connection->server_socket);
        return static_cast<int>(Status::BAD_GATEWAY);
    }
    refusal = forward_request(connection);
    // The server must not act on half a request: it sees the connection end first.
    close(connection->server_socket);
    if (refusal.status != Status::OK)
        return answer_refusal(client_socket, refusal);
    return static_cast<int>(Status::OK);
}

} // namespace

int answer_refusal(int client_socket, const Refusal& refusal) {
    int code = static_cast<int>(refusal.status);
    if (refusal.message != nullptr)
        send_error_page(client_socket, code, refusal.message, refusal.detail);
    return code;
}

int handle_connection(const ConnectionRecord& record) {
    ConnectionContext connection;
    begin_context(&connection, record);
    return serve_request(&connection);
}

void serve_connection(const ConnectionRecord& record) {
    ConnectionContext connection;
    begin_context(&connection, record);
    int status = serve_request(&connection);
    write_done_line(trace_route(connection), status);
    discard_pending_input(record.client_socket);
    close(record.client_socket);
    if (record.log_fd != -1)
        close(record.log_fd);
}

void* connection_thread(void* argument) {
    Slot& slot = *static_cast<Slot*>(argument);
    for (;;) {
        serve_connection(slot.record);
        slot.busy.store(0, std::memory_order_release);
        slot.freed->fetch_add(1, std::memory_order_release);
        slot.freed->notify_one();
        slot.busy.wait(0, std::memory_order_acquire);
    }
}
