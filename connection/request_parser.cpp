// Reads and logs a client's request line, finds its target and resolves the host.
#include "connection/request_parser.hpp"

#include "connection/header_log.hpp"
#include "connection/line_reader.hpp"
#include "connection/request_target.hpp"
#include "connection/resolver.hpp"

#include <arpa/inet.h>

namespace {

// The answer to a target that cannot be served, or NO_REFUSAL. Nothing of user information is
// looked up or shown: its 404 shows the line cut where the authority begins.
Refusal refuse_target(TargetReading reading, char* line, const TargetText& text) {
    switch (reading) {
    case TargetReading::found:
        return NO_REFUSAL;
    case TargetReading::unknown_service:
        return {Status::SERVICE_UNAVAILABLE, "Unknown service:", line};
    case TargetReading::user_information:
        line[text.host_start] = '\0';
        return {Status::NOT_FOUND, "Server not found", line};
    case TargetReading::too_short:
    case TargetReading::runs_past_read:
        break;
    }
    return {Status::BAD_REQUEST, "Bad request", line};
}

// Nothing of the connection's is in flight; it ends as if the client had closed it.
constexpr Refusal TURNED_AWAY_BY_STOP = {Status::BAD_REQUEST, nullptr, nullptr};

} // namespace

Refusal parse_request_line(int client_socket, StopNotice* stop, int log_fd, char* line, int* length,
                           RequestTarget* target) {
    LinePiece piece =
        read_first_piece(client_socket, line, *length, stop != nullptr ? stop->wake_fd : -1);
    int n = piece.length;
    target->more_pending = piece.more_pending;
    bool goes_on = line_goes_on(line, n, *length);
    log_request_line(log_fd, line, n, goes_on);
    *length = n;
    if (piece.woken || !claim_request(stop))
        return TURNED_AWAY_BY_STOP;
    TargetText text{};
    Refusal refusal = refuse_target(read_target(line, n, goes_on, &text), line, text);
    if (refusal.status != Status::OK)
        return refusal;
    // The host name stands alone while it is looked up; a 404 shows the line cut behind it.
    char mark = line[text.host_end];
    line[text.host_end] = '\0';
    if (!resolve_host(line + text.host_start, &target->server_address))
        return {Status::NOT_FOUND, "Server not found", line};
    line[text.host_end] = mark;
    target->server_port = htons(text.port);
    target->method_end = text.method_end;
    target->path_start = text.path_start;
    target->root_path = text.root_path;
    return NO_REFUSAL;
}
