// The request's way to its server: the request line in origin form, then the header block, whose
// lines pass on without those of the client's connection to the proxy, told to close.
//
// The words of the header loop:
//   piece      one read of the line reader: a whole line, or the LINE_SIZE - 1 bytes of a longer
//              one that the buffer holds; a line may take several pieces
//   taken      the bytes that a read took off the socket; more than the piece's text when a NUL
//              came among them, which cuts the block
//   head       the start of a line that tells the line's kind: its blanks, a name, and what
//              stands behind the name up to its colon
//   held       the bytes of the head kept back (at most LINE_HEAD_LIMIT) while the kind is open
//   decided    the kind is known: the held bytes and the rest of the line go on by it
//   kind       ordinary (passed on, logged with URLs' user information left out), credential
//              (passed on, its value kept out of the log), hop-by-hop (kept from the other side),
//              length (a reply's body length)
//   field      the kind of the last field begun, which a line that continues it (one that
//              begins with a blank or a tab and names no known field) takes
//   cut        the block ended before its blank line: the client's stream ended, failed, idled
//              past the limit or sent a NUL, or a head still undecided reached its limit
//   goes on    the request line filled its read without a line feed: the first piece is its rest
#include "connection/header_block.hpp"

#include "connection/context.hpp"
#include "connection/header_field.hpp"
#include "connection/header_log.hpp"
#include "connection/line_reader.hpp"
#include "connection/request_target.hpp"
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// The proxy's own line, its line end and the blank line behind it.
constexpr size_t BLOCK_END_SIZE = sizeof CLOSE_LINE - 1 + 2 + 2;

// DROPPED: the server answered while the block still went to it, or a send to it failed.
enum class Step { GO_ON, COMPLETE, CUT, DROPPED, SILENT };

// The line being passed on. Its start is kept back until it tells the line's kind.
struct LineState {
    char head[LINE_HEAD_LIMIT];
    int held;
    bool decided;
    FieldKind kind;
    bool cr_last; // the line so far ends in a carriage return, which a lone line feed completes
};

struct BlockState {
    HeaderRoute route;
    bool at_line_start;
    FieldKind field; // the last field begun, whose kind the lines that continue it take
    LineState line;
    UrlScrub scrub; // the log's copy of the ordinary lines
};

// A read that neither ended its line nor filled the buffer stopped short: the client's stream
// ended, failed or idled past the limit behind it, or a NUL came.
bool is_cut_short(bool ended_line, int taken) {
    return !ended_line && taken < LINE_SIZE - 1;
}

// The blank line that ends the header block, at the start of a line: a lone line feed or CR LF.
// A line of one other byte and its line feed ("x\n") is a header line like any other, or the
// server, which reads on behind it, and the proxy would disagree on where the block ends.
bool is_blank_line(const char* piece, int n) {
    return (n == 1 && piece[0] == '\n') || (n == 2 && piece[0] == '\r' && piece[1] == '\n');
}

// What a send to the server came to, as a step of the loop.
Step sent_step(SendEnd end) {
    switch (end) {
    case SendEnd::SENT:
        return Step::GO_ON;
    case SendEnd::SILENT:
        return Step::SILENT;
    case SendEnd::ANSWERED:
    case SendEnd::FAILED:
        break;
    }
    return Step::DROPPED;
}

// How the step that left the loop ends the block. A server that answered early or failed has
// its reply relayed, and the rest of the request is dropped.
Outcome block_outcome(Step step, ConnectionContext* connection) {
    switch (step) {
    case Step::CUT:
        return refusal(Refused::BAD_REQUEST);
    case Step::SILENT:
        return refusal(Refused::NO_ANSWER);
    case Step::DROPPED:
        connection->drop_request = true;
        break;
    case Step::GO_ON:
    case Step::COMPLETE:
        break;
    }
    return GO_ON;
}

// A send to the server that waits watches for its reply; the log (when told) gets what went,
// through the scrub when there is one.
Step send_on(const HeaderRoute& route, const char* bytes, size_t n, bool more_follows, bool logged,
             UrlScrub* scrub) {
    size_t sent = 0;
    SendEnd end =
        send_watching(route.server_socket, bytes, n, more_follows, route.server_idle_ms, &sent);
    if (logged && scrub == nullptr)
        log_write(route.log_fd, bytes, sent);
    else if (logged && route.log_fd != -1)
        log_scrubbed(scrub, route.log_fd, bytes, sent);
    return sent_step(end);
}

// Lines of the client's connection go nowhere; a credential's value stays out of the log.
Step pass_on(BlockState* block, const char* bytes, int n, bool more_follows) {
    FieldKind kind = block->line.kind;
    if (kind == FieldKind::HOP_BY_HOP)
        return Step::GO_ON;
    return send_on(block->route, bytes, static_cast<size_t>(n), more_follows,
                   kind == FieldKind::ORDINARY, &block->scrub);
}

void decide(BlockState* block, const FieldHead& head) {
    LineState& line = block->line;
    take_kind(&block->field, &line.kind, head, line.head, line.held, block->route.log_fd);
    line.decided = true;
}

// Keeps the piece with the start of its line, as much of it as the limit leaves room for, until
// the line's kind is known, then passes on all that was kept and the rest of the piece. A start
// still undecided at the limit (blanks and what may begin a known name) cuts the block.
Step read_head(BlockState* block, const char* piece, int n, bool more_follows) {
    LineState& line = block->line;
    int take = std::min(n, LINE_HEAD_LIMIT - line.held);
    memcpy(line.head + line.held, piece, static_cast<size_t>(take));
    line.held += take;
    bool full = line.held == LINE_HEAD_LIMIT;
    FieldHead head = read_field_head(line.head, line.held, full);
    if (!head.decided)
        return full ? Step::CUT : Step::GO_ON;
    decide(block, head);
    bool rest = take < n;
    Step step = pass_on(block, line.head, line.held, more_follows || rest);
    if (step == Step::GO_ON && rest)
        step = pass_on(block, piece + take, n - take, more_follows);
    return step;
}

// "Connection: close" with the blank line's own line end, then the blank line, in one write.
Step end_block(const BlockState& block, const char* blank, int n) {
    char end[BLOCK_END_SIZE];
    size_t used = sizeof CLOSE_LINE - 1;
    memcpy(end, CLOSE_LINE, used);
    bool crlf = n == 2;
    memcpy(end + used, crlf ? "\r\n" : "\n", crlf ? 2 : 1);
    used += crlf ? 2 : 1;
    memcpy(end + used, blank, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
    Step step = send_on(block.route, end, used, false, true, nullptr);
    return step == Step::GO_ON ? Step::COMPLETE : step;
}

void begin_line(BlockState* block) {
    block->line.held = 0;
    block->line.decided = false;
    block->line.kind = FieldKind::ORDINARY;
    block->line.cr_last = false;
}

// A credential line's log copy gets its line end once the line is over.
void end_line(const BlockState& block, const char* piece, int n) {
    if (block.line.kind != FieldKind::CREDENTIAL)
        return;
    bool crlf = (n >= 2 && piece[n - 2] == '\r') || (n == 1 && block.line.cr_last);
    log_redacted_line_end(block.route.log_fd, crlf);
}

// One read of the line reader. A piece with a NUL in it ends the block: the server would get the
// line without its end, and the next line would run into it. So does a piece that neither ends
// its line nor fills the buffer: the client's stream ended, failed or idled past the limit
// behind it, and another read would only wait out the limit once more. A reply that began
// while the read waited ends it too: what the read took goes nowhere.
Step take_piece(BlockState* block, const char* piece, const LinePiece& read) {
    if (read.answered)
        return Step::DROPPED;
    if (read.taken <= 0 || read.taken != read.length || is_cut_short(read.ended_line, read.taken))
        return Step::CUT;
    int n = read.length;
    if (block->at_line_start && is_blank_line(piece, n))
        return end_block(*block, piece, n);
    if (block->at_line_start)
        begin_line(block);
    Step step = Step::GO_ON;
    if (!block->line.decided)
        step = read_head(block, piece, n, read.more_pending);
    else
        step = pass_on(block, piece, n, read.more_pending);
    if (step != Step::GO_ON)
        return step;
    if (read.ended_line)
        end_line(*block, piece, n);
    block->line.cr_last = piece[n - 1] == '\r';
    block->at_line_start = read.ended_line;
    return Step::GO_ON;
}

HeaderRoute header_route(const ConnectionContext& connection) {
    const ConnectionRecord& record = connection.record;
    return {record.client_socket, connection.server_socket, record.log_fd,
            connection.limits.relay.idle_ms};
}

// The rest of a long request line is logged as the continuation of its origin-form copy, which
// holds back an authority that reaches its end.
void begin_scrub(UrlScrub* scrub, const ConnectionContext& connection, bool goes_on) {
    if (!goes_on || connection.record.log_fd == -1) {
        begin_url_scrub(scrub);
        return;
    }
    TextBuilder origin{};
    append_origin_form(&origin, connection.line, connection.length, connection.target);
    resume_origin_form(scrub, origin.bytes, origin.used);
}

} // namespace

// The line goes to the server in one write and then to the log; when it does not go whole, the
// log keeps only the method. When the next line has arrived too, the system may hold this one
// back to send both in one segment.
Outcome send_origin_form(ConnectionContext* connection) {
    TextBuilder origin{};
    size_t method =
        append_origin_form(&origin, connection->line, connection->length, connection->target);
    size_t went = 0;
    SendEnd end =
        send_watching(connection->server_socket, origin.bytes, origin.used,
                      connection->target.more_pending, connection->limits.relay.idle_ms, &went);
    log_origin_form(connection->record.log_fd, origin.bytes,
                    end == SendEnd::SENT ? origin.used : method);
    return block_outcome(sent_step(end), connection);
}

Outcome forward_header_block(ConnectionContext* connection) {
    if (connection->drop_request)
        return GO_ON;
    char* line = connection->line;
    int request_length = connection->length;
    LineSource client = client_lines(*connection, true);
    // The reader stops at the first line feed, so a line feed can only be the text's last byte.
    bool after_line_end = request_length >= 1 && line[request_length - 1] == '\n';
    if (is_cut_short(after_line_end, request_length))
        return refusal(Refused::BAD_REQUEST);
    // The start of a header line is kept on the stack while its kind is unknown.
    BlockState block{header_route(*connection), after_line_end, FieldKind::ORDINARY, {}, {}};
    begin_scrub(&block.scrub, *connection, !after_line_end);
    // The rest of a long request line passes on as it comes.
    begin_line(&block);
    block.line.decided = !after_line_end;
    for (;;) {
        LinePiece read = recv_line(client, line, LINE_SIZE);
        Step step = take_piece(&block, line, read);
        if (step != Step::GO_ON)
            return block_outcome(step, connection);
    }
}
