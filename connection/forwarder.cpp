// Carries one request from the client to its server and the reply back.
#include "connection/forwarder.hpp"

#include "connection/header_block.hpp"
#include "connection/line_reader.hpp"
#include "connection/loop_guard.hpp"
#include "connection/relay.hpp"
#include "connection/request_parser.hpp"
#include "connection/request_target.hpp"
#include "output/number_writer.hpp"
#include "output/trace_line.hpp"
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
    end_trace_line(&line, record.settings->trace_fd);
    log_write(record.log_fd, line.bytes + prefix, line.used - prefix);
}

// The method (without any non-letters in front of it) and the path: scheme, host and port go.
// The line goes to the server in one write and then to the log; when the write fails, the log
// keeps only the method, as the server got nothing. When the next line has arrived too, the
// system may hold this one back to send both in one segment.
bool send_origin_form(int server_socket, int log_fd, const char* line, int length,
                      const RequestTarget& target) {
    int k = method_start(line, target.method_end);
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

// Opens and connects the socket to the target; a refused connection leaves no socket behind.
Refusal open_server_socket(const RequestTarget& target, int* server_socket) {
    *server_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (*server_socket < 0)
        return {Status::INTERNAL_SERVER_ERROR, "Unable to open socket", nullptr};
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = target.server_port;
    server.sin_addr.s_addr = target.server_address;
    if (connect(*server_socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(*server_socket);
        return {Status::SERVICE_UNAVAILABLE, "Unable to connect", nullptr};
    }
    return NO_REFUSAL;
}

constexpr Refusal LOOP = {Status::FORBIDDEN, "Request loops back to this proxy", nullptr};
constexpr Refusal UNFINISHED_BLOCK = {Status::BAD_REQUEST, "Bad request", nullptr};
constexpr Refusal NO_ANSWER = {Status::GATEWAY_TIMEOUT, "No answer from server", nullptr};
constexpr RelayLimits PROXY_LIMITS = {RELAY_IDLE_LIMIT_MS, CLIENT_STALL_LIMIT_MS};

// Passes the header block on, then the body and the reply; a block cut short is refused, and so
// is a request whose server stayed silent before any reply.
Refusal forward_request(const ConnectionRecord& record, int server_socket, char* line, int length,
                        RelayOutcome* relayed) {
    HeaderRoute route{record.client_socket, server_socket, record.log_fd};
    if (forward_header_block(route, line, length) == BlockEnd::CUT)
        return UNFINISHED_BLOCK;
    *relayed = relay_exchange(server_socket, record.client_socket, record.log_fd, PROXY_LIMITS);
    if (relayed->status == static_cast<int>(Status::GATEWAY_TIMEOUT) && !relayed->reply_begun)
        return NO_ANSWER;
    return NO_REFUSAL;
}

ConnectionOutcome refused(int client_socket, const Refusal& refusal) {
    return {answer_refusal(client_socket, refusal), ClientClose::CLOSE};
}

} // namespace

int handle_connection(const ConnectionRecord& record) {
    return carry_request(record).status;
}

// Every refusal is answered here, once the request has come as far as it could.
ConnectionOutcome carry_request(const ConnectionRecord& record) {
    char line[LINE_SIZE];
    int length = LINE_SIZE;
    RequestTarget target{};
    Refusal refusal = parse_request_line(record.client_socket, record.stop_notice, record.log_fd,
                                         line, &length, &target);
    if (refusal.status != Status::OK)
        return refused(record.client_socket, refusal);
    write_connect_line(record, target);
    if (loops_back(line, target, record.settings->listening_port))
        return refused(record.client_socket, LOOP);
    int server_socket = -1;
    refusal = open_server_socket(target, &server_socket);
    if (refusal.status != Status::OK)
        return refused(record.client_socket, refusal);
    if (!send_origin_form(server_socket, record.log_fd, line, length, target)) {
        close(server_socket);
        return {static_cast<int>(Status::BAD_GATEWAY), ClientClose::CLOSE};
    }
    RelayOutcome relayed{};
    refusal = forward_request(record, server_socket, line, length, &relayed);
    // The server must not act on half a request: it sees the connection end first.
    close(server_socket);
    if (refusal.status != Status::OK)
        return refused(record.client_socket, refusal);
    return {relayed.status, relayed.close};
}
