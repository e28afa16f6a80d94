// Reads and logs a client's request line, finds its target and resolves the host.
#include "connection/request_parser.hpp"

#include "connection/header_log.hpp"
#include "connection/line_reader.hpp"
#include "connection/resolver.hpp"
#include "output/error_page.hpp"
#include "platform/number_text.hpp"

#include <arpa/inet.h>

namespace {

// A shorter line cannot hold a method and a target.
constexpr int MIN_REQUEST_LINE = 4;
constexpr uint16_t DEFAULT_PORT = 80;
constexpr char SCHEME[] = "http:";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares byte by byte so that the NUL behind a short line ends the test inside the buffer.
bool starts_with_scheme(const char* text) {
    for (int i = 0; SCHEME[i] != '\0'; ++i)
        if (lower(text[i]) != SCHEME[i])
            return false;
    return true;
}

int skip_method(const char* line, int n) {
    int i = 0;
    while (i < n && !is_space(line[i]))
        ++i;
    while (is_space(line[i]))
        ++i;
    return i;
}

// The path is looked for within the request target only, which ends at its first blank or the
// end of the line, never in the protocol version behind it. Without a slash of its own the
// target's path is "/", and a query behind the port stays with it.
void find_path(const char* line, int i, int n, RequestTarget* target) {
    int end = i;
    while (end < n && !is_space(line[end]))
        ++end;
    int slash = i;
    while (slash < end && line[slash] != '/')
        ++slash;
    int query = i;
    while (query < end && line[query] != '?')
        ++query;
    target->root_path = slash == end;
    target->path_start = slash < end ? slash : query;
}

} // namespace

int end_of_host(const char* line, int i, int n) {
    while (i < n && !is_space(line[i]) && line[i] != '/' && line[i] != ':')
        ++i;
    return i;
}

int parse_request_line(int client_socket, int log_fd, char* line, int* length,
                       RequestTarget* target) {
    int n = recv_line_ahead(client_socket, line, *length, &target->more_pending);
    log_request_line(log_fd, line, n);
    *length = n;
    if (n < MIN_REQUEST_LINE) {
        send_error_page(client_socket, 400, "Bad request", line);
        return 400;
    }
    int i = target->method_end = skip_method(line, n);
    if (line[i] != '/') {
        if (!starts_with_scheme(line + i)) {
            send_error_page(client_socket, 503, "Unknown service:", line);
            return 503;
        }
        i += static_cast<int>(sizeof SCHEME) - 1;
    }
    while (line[i] == '/')
        ++i;
    int host = i;
    i = end_of_host(line, i, n);
    // The host name stands alone while it is looked up; a 404 shows the line cut behind it.
    char mark = line[i];
    line[i] = '\0';
    if (!resolve_host(line + host, &target->server_address)) {
        send_error_page(client_socket, 404, "Server not found", line);
        return 404;
    }
    line[i] = mark;
    target->server_port = htons(mark == ':' ? parse_port(line + i + 1) : DEFAULT_PORT);
    find_path(line, i, n, target);
    return 200;
}
