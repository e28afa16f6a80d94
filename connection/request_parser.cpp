// Reads and logs a client's request line, finds its target and resolves the host.
#include "connection/request_parser.hpp"

#include "connection/header_log.hpp"
#include "connection/line_reader.hpp"
#include "connection/request_target.hpp"
#include "connection/resolver.hpp"
#include "output/error_page.hpp"

#include <arpa/inet.h>

int parse_request_line(int client_socket, int log_fd, char* line, int* length,
                       RequestTarget* target) {
    int n = recv_line_ahead(client_socket, line, *length, &target->more_pending);
    bool goes_on = line_goes_on(line, n, *length);
    log_request_line(log_fd, line, n, goes_on);
    *length = n;
    TargetText text{};
    TargetReading reading = read_target(line, n, goes_on, &text);
    if (reading == TargetReading::unknown_service) {
        send_error_page(client_socket, 503, "Unknown service:", line);
        return 503;
    }
    if (reading != TargetReading::found) {
        send_error_page(client_socket, 400, "Bad request", line);
        return 400;
    }
    // The host name stands alone while it is looked up; a 404 shows the line cut behind it.
    char mark = line[text.host_end];
    line[text.host_end] = '\0';
    if (!resolve_host(line + text.host_start, &target->server_address)) {
        send_error_page(client_socket, 404, "Server not found", line);
        return 404;
    }
    line[text.host_end] = mark;
    target->server_port = htons(text.port);
    target->method_end = text.method_end;
    target->path_start = text.path_start;
    target->root_path = text.root_path;
    return 200;
}
