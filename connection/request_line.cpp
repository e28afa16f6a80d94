// The request line: read and logged, its target found from the bytes of the line alone, and the
// host resolved.
#include "connection/request_line.hpp"

#include "connection/context.hpp"
#include "connection/header_log.hpp"
#include "connection/line_reader.hpp"
#include "connection/request_target.hpp"
#include "connection/resolver.hpp"

namespace {

// The answer to a target that cannot be served, or GO_ON. Nothing of user information is
// looked up or shown: its 404 shows the line cut where the authority begins.
Outcome refuse_target(TargetReading reading, char* line, const RequestTarget& target) {
    switch (reading) {
    case TargetReading::found:
        return GO_ON;
    case TargetReading::unknown_service:
        return refusal(Refused::UNKNOWN_SERVICE, line);
    case TargetReading::user_information:
        line[target.host_start] = '\0';
        return refusal(Refused::NOT_FOUND, line);
    case TargetReading::too_short:
    case TargetReading::runs_past_read:
        break;
    }
    return refusal(Refused::BAD_REQUEST, line);
}

// Nothing of the connection's is in flight; it ends as if the client had closed it.
constexpr Outcome TURNED_AWAY_BY_STOP = over_without_page(Status::BAD_REQUEST, ClientClose::CLOSE);

} // namespace

Outcome parse_request_line(ConnectionContext* connection) {
    char* line = connection->line;
    LinePiece piece = recv_line(client_lines(*connection, false), line, LINE_SIZE);
    int n = connection->length = piece.length;
    RequestTarget* target = &connection->target;
    target->more_pending = piece.more_pending;
    bool goes_on = line_goes_on(line, n, LINE_SIZE);
    log_request_line(connection->record.log_fd, line, n, goes_on);
    if (piece.woken || !claim_request(connection->record.stop_notice))
        return TURNED_AWAY_BY_STOP;
    Outcome refused = refuse_target(read_target(line, n, goes_on, target), line, *target);
    if (refused.over)
        return refused;
    // The host name stands alone while it is looked up; a 404 shows the line cut behind it.
    char mark = line[target->host_end];
    line[target->host_end] = '\0';
    if (!resolve_host(line + target->host_start, &target->server_address))
        return refusal(Refused::NOT_FOUND, line);
    line[target->host_end] = mark;
    return GO_ON;
}
