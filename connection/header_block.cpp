// The header blocks of both directions: the client's passes on to its server, and the server's
// reply head to the client, each without the lines of the other connection and told to close.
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
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr char CLOSE_LINE[] = "Connection: close";
// The proxy's own line, its line end and the blank line behind it.
constexpr size_t BLOCK_END_SIZE = sizeof CLOSE_LINE - 1 + 2 + 2;

enum class Step { GO_ON, COMPLETE, CUT, SERVER_FAILED, ANSWERED, SILENT };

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
    case SendEnd::ANSWERED:
        return Step::ANSWERED;
    case SendEnd::SILENT:
        return Step::SILENT;
    case SendEnd::FAILED:
        break;
    }
    return Step::SERVER_FAILED;
}

// How the step that left the loop ended the block.
BlockEnd block_end(Step step) {
    switch (step) {
    case Step::COMPLETE:
        return BlockEnd::COMPLETE;
    case Step::CUT:
        return BlockEnd::CUT;
    case Step::ANSWERED:
        return BlockEnd::ANSWERED;
    case Step::SILENT:
        return BlockEnd::SILENT;
    case Step::GO_ON:
    case Step::SERVER_FAILED:
        break;
    }
    return BlockEnd::SERVER_FAILED;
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

// A line that names no field of its own continues the field before it when it begins with a
// blank, and takes its kind; a credential's start goes to the log without its value: up to its
// colon when blanks and control bytes alone stand before it, else up to the end of its name.
// Returns whether the line continues a field.
bool take_kind(FieldKind* field, FieldKind* kind, const FieldHead& head, const char* start,
               int held, int log_fd) {
    bool continuation = head.kind == FieldKind::ORDINARY && continues_field(start, held);
    if (!continuation)
        *field = head.kind;
    *kind = *field;
    int shown = head.colon >= 0 ? head.colon : head.name_end;
    if (*kind == FieldKind::CREDENTIAL)
        log_redacted_start(log_fd, start, held, continuation ? -1 : shown);
    return continuation;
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
        return Step::ANSWERED;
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
    const ConnectionRecord& admitted = connection.admitted;
    return {admitted.client_socket, connection.server_socket, admitted.log_fd,
            connection.limits.relay.idle_ms};
}

// The rest of a long request line is logged as the continuation of its origin-form copy, which
// holds back an authority that reaches its end.
void begin_scrub(UrlScrub* scrub, const ConnectionContext& connection, bool goes_on) {
    if (!goes_on || connection.admitted.log_fd == -1) {
        begin_url_scrub(scrub);
        return;
    }
    TextBuilder origin{};
    append_origin_form(&origin, connection.line, connection.length, connection.target);
    resume_origin_form(scrub, origin.bytes, origin.used);
}

} // namespace

BlockEnd stopped_block(SendEnd end) {
    return block_end(sent_step(end));
}

BlockEnd forward_header_block(ConnectionContext* connection) {
    char* line = connection->line;
    int request_length = connection->length;
    LineSource client = client_lines(*connection, true);
    // The reader stops at the first line feed, so a line feed can only be the text's last byte.
    bool after_line_end = request_length >= 1 && line[request_length - 1] == '\n';
    if (is_cut_short(after_line_end, request_length))
        return BlockEnd::CUT;
    // The start of a header line is kept on the stack while its kind is unknown.
    BlockState block{header_route(*connection), after_line_end, FieldKind::ORDINARY, {}, {}};
    begin_scrub(&block.scrub, *connection, !after_line_end);
    // The rest of a long request line passes on as it comes.
    begin_line(&block);
    block.line.decided = !after_line_end;
    for (;;) {
        LinePiece read = read_piece(client, line, LINE_SIZE);
        Step step = take_piece(&block, line, read);
        if (step != Step::GO_ON)
            return block_end(step);
    }
}

namespace {

enum ReplyPhase { STATUS_LINE, FIELDS, PASSING };
enum LengthState { BEFORE_DIGITS, IN_DIGITS, AFTER_DIGITS, NOT_A_LENGTH };

constexpr char HTTP_PREFIX[] = "HTTP/";
constexpr size_t HTTP_PREFIX_SIZE = sizeof HTTP_PREFIX - 1;
constexpr char HTTP10_PREFIX[] = "HTTP/1.0";
constexpr size_t HTTP10_PREFIX_SIZE = sizeof HTTP10_PREFIX - 1;
constexpr int SWITCHING_PROTOCOLS = 101;
constexpr int NO_CONTENT = 204;
constexpr int NOT_MODIFIED = 304;
// Longer than any body a length line could truly announce, short of overflow.
constexpr long long LONGEST_LENGTH = 1LL << 60;

// What goes to the client, put at the chunk's start, and how much of it the log has. The head's
// log copy is scrubbed of user information; the body's is not.
struct ReplyOut {
    char* chunk;
    size_t used;
    size_t logged;
    int log_fd;
    UrlScrub* scrub; // null once the head is over
};

// Behind what is put there stands at least the room for a held line's start and the close line,
// so the bytes still to read are never overwritten.
void put(ReplyOut* out, const char* bytes, size_t n) {
    memmove(out->chunk + out->used, bytes, n);
    out->used += n;
}

void flush_log(ReplyOut* out) {
    size_t n = out->used - out->logged;
    if (out->scrub != nullptr && out->log_fd != -1)
        log_scrubbed(out->scrub, out->log_fd, out->chunk + out->logged, n);
    else
        log_write(out->log_fd, out->chunk + out->logged, n);
    out->logged = out->used;
}

// The head is over, or given up: what its log copy holds goes out, and the rest is logged as is.
void stop_scrubbing(ReplyOut* out) {
    if (out->scrub == nullptr)
        return;
    flush_log(out);
    end_url_scrub(out->scrub, out->log_fd, false);
    out->scrub = nullptr;
}

void put_unlogged(ReplyOut* out, const char* bytes, size_t n) {
    flush_log(out);
    put(out, bytes, n);
    out->logged = out->used;
}

// The code stands behind the version and its blank: three digits, else none.
int status_code(const ReplyHead& reply) {
    int i = 0;
    while (i < reply.status_used && reply.status[i] != ' ')
        ++i;
    while (i < reply.status_used && reply.status[i] == ' ')
        ++i;
    int code = 0;
    int digits = 0;
    for (; i < reply.status_used && digits < 3 &&
           isdigit(static_cast<unsigned char>(reply.status[i]));
         ++i, ++digits)
        code = code * 10 + (reply.status[i] - '0');
    return digits == 3 ? code : 0;
}

void begin_head(ReplyHead* reply) {
    reply->phase = STATUS_LINE;
    reply->status_used = reply->held = 0;
    reply->dropped = reply->length_bad = false;
    reply->lengths = 0;
    reply->field = FieldKind::ORDINARY;
}

void end_status_line(ReplyHead* reply) {
    if (reply->status_used < static_cast<int>(HTTP_PREFIX_SIZE)) {
        reply->phase = PASSING;
        return;
    }
    reply->code = status_code(*reply);
    reply->interim = reply->code >= 100 && reply->code < 200 && reply->code != SWITCHING_PROTOCOLS;
    reply->phase = FIELDS;
    reply->at_line_start = true;
}

// The status line passes on as it comes; its start tells the version and the code. A reply that
// does not begin with "HTTP/" is not read further.
size_t take_status_line(ReplyHead* reply, ReplyOut* out, const char* bytes, size_t n) {
    const char* line_feed = static_cast<const char*>(memchr(bytes, '\n', n));
    size_t take = line_feed != nullptr ? static_cast<size_t>(line_feed - bytes) + 1 : n;
    size_t kept = std::min(take, sizeof reply->status - static_cast<size_t>(reply->status_used));
    memcpy(reply->status + reply->status_used, bytes, kept);
    reply->status_used += static_cast<int>(kept);
    put(out, bytes, take);
    size_t known = std::min(static_cast<size_t>(reply->status_used), HTTP_PREFIX_SIZE);
    if (memcmp(reply->status, HTTP_PREFIX, known) != 0)
        reply->phase = PASSING;
    else if (line_feed != nullptr)
        end_status_line(reply);
    return take;
}

long long announced_length(const ReplyHead& reply) {
    if (reply.code == NO_CONTENT || reply.code == NOT_MODIFIED)
        return 0;
    return reply.lengths == 1 && !reply.length_bad ? reply.length : -1;
}

// The blank line: an interim head's passes on as it came, and the next head is read; the final
// head's gets the close line before it, unless an HTTP/1.0 head passes byte for byte.
void end_head(ReplyHead* reply, ReplyOut* out, bool crlf) {
    const char* line_end = crlf ? "\r\n" : "\n";
    size_t end_size = crlf ? 2 : 1;
    reply->held = 0;
    if (reply->interim) {
        put(out, line_end, end_size);
        begin_head(reply);
        return;
    }
    bool http10 = reply->status_used >= static_cast<int>(HTTP10_PREFIX_SIZE) &&
                  memcmp(reply->status, HTTP10_PREFIX, HTTP10_PREFIX_SIZE) == 0;
    if (!http10 || reply->dropped) {
        put(out, CLOSE_LINE, sizeof CLOSE_LINE - 1);
        put(out, line_end, end_size);
    }
    put(out, line_end, end_size);
    reply->phase = PASSING;
    reply->body_start = reply->produced + static_cast<long long>(out->used);
    reply->announced = announced_length(*reply);
}

// What is held goes on as it came, and so does the rest of the reply.
void give_up(ReplyHead* reply, ReplyOut* out) {
    put(out, reply->head, static_cast<size_t>(reply->held));
    reply->held = 0;
    reply->phase = PASSING;
}

// A length line's value: blanks, digits, blanks, and the line end.
void read_length(ReplyHead* reply, const char* bytes, size_t n) {
    for (size_t i = 0; i < n && reply->length_state != NOT_A_LENGTH; ++i) {
        char c = bytes[i];
        bool digit = c >= '0' && c <= '9';
        bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (digit && reply->length_state <= IN_DIGITS && reply->length <= LONGEST_LENGTH / 10) {
            reply->length = reply->length * 10 + (c - '0');
            reply->length_state = IN_DIGITS;
        } else if (blank) {
            reply->length_state =
                reply->length_state == IN_DIGITS ? AFTER_DIGITS : reply->length_state;
        } else {
            reply->length_state = NOT_A_LENGTH;
        }
    }
}

// A piece of a line whose kind is known.
void pass_field_piece(ReplyHead* reply, ReplyOut* out, const char* bytes, size_t n) {
    switch (reply->kind) {
    case FieldKind::HOP_BY_HOP:
        reply->dropped = true;
        return;
    case FieldKind::CREDENTIAL:
        put_unlogged(out, bytes, n);
        return;
    case FieldKind::LENGTH:
        read_length(reply, bytes, n);
        break;
    case FieldKind::ORDINARY:
        break;
    }
    put(out, bytes, n);
}

void end_field_line(ReplyHead* reply, const ReplyOut& out, const char* piece, size_t n) {
    bool crlf = (n >= 2 && piece[n - 2] == '\r') || (n == 1 && reply->cr_last);
    if (reply->kind == FieldKind::CREDENTIAL)
        log_redacted_line_end(out.log_fd, crlf);
    if (reply->kind == FieldKind::LENGTH) {
        ++reply->lengths;
        reply->length_bad = reply->length_bad || (reply->length_state != IN_DIGITS &&
                                                  reply->length_state != AFTER_DIGITS);
    }
    reply->at_line_start = true;
    reply->decided = false;
    reply->held = 0;
}

// The line's held start, now that its kind is known. An interim head passes whole; a length
// line's value is read behind its colon.
void pass_line_start(ReplyHead* reply, ReplyOut* out, const FieldHead& field) {
    flush_log(out);
    bool continuation =
        take_kind(&reply->field, &reply->kind, field, reply->head, reply->held, out->log_fd);
    reply->decided = true;
    if (reply->interim && reply->kind != FieldKind::CREDENTIAL)
        reply->kind = FieldKind::ORDINARY;
    // A length that another byte than a blank parts from its name is not read as one.
    if (reply->kind == FieldKind::LENGTH && (continuation || !field.plain)) {
        reply->length_bad = true;
        reply->kind = FieldKind::ORDINARY;
    }
    size_t name = 0;
    if (reply->kind == FieldKind::LENGTH) {
        reply->length = 0;
        reply->length_state = BEFORE_DIGITS;
        name = static_cast<size_t>(field.colon) + 1;
        put(out, reply->head, name);
    }
    pass_field_piece(reply, out, reply->head + name, static_cast<size_t>(reply->held) - name);
}

// Keeps the start of a line until it tells the line's kind, at most up to the limit: a start
// still undecided there (blanks, and what may begin a known name) continues the field before.
size_t take_line_start(ReplyHead* reply, ReplyOut* out, const char* bytes, size_t n) {
    const char* line_feed = static_cast<const char*>(memchr(bytes, '\n', n));
    size_t piece = line_feed != nullptr ? static_cast<size_t>(line_feed - bytes) + 1 : n;
    size_t take = std::min(piece, static_cast<size_t>(LINE_HEAD_LIMIT - reply->held));
    memcpy(reply->head + reply->held, bytes, take);
    reply->held += static_cast<int>(take);
    bool ended = line_feed != nullptr && take == piece;
    bool full = reply->held == LINE_HEAD_LIMIT;
    FieldHead field = read_field_head(reply->head, reply->held, full, BlockSide::REPLY);
    if (!field.decided && full)
        field = {true, FieldKind::ORDINARY, -1, 0, false};
    if (field.decided) {
        pass_line_start(reply, out, field);
        reply->cr_last = reply->head[reply->held - 1] == '\r';
        if (ended)
            end_field_line(reply, *out, reply->head, static_cast<size_t>(reply->held));
        reply->held = 0;
    }
    return take;
}

size_t take_line_rest(ReplyHead* reply, ReplyOut* out, const char* bytes, size_t n) {
    const char* line_feed = static_cast<const char*>(memchr(bytes, '\n', n));
    size_t take = line_feed != nullptr ? static_cast<size_t>(line_feed - bytes) + 1 : n;
    pass_field_piece(reply, out, bytes, take);
    if (line_feed != nullptr)
        end_field_line(reply, *out, bytes, take);
    else
        reply->cr_last = bytes[take - 1] == '\r';
    return take;
}

// An empty line ends the head: a lone line feed, or a carriage return and a line feed, whose
// carriage return may be held from the read before. A carriage return that a read ends in is
// held until the next byte tells.
size_t take_head_bytes(ReplyHead* reply, ReplyOut* out, const char* bytes, size_t n) {
    if (reply->phase == STATUS_LINE)
        return take_status_line(reply, out, bytes, n);
    if (reply->at_line_start) {
        bool cr_held = reply->held == 1 && reply->head[0] == '\r';
        bool crlf = reply->held == 0 && n >= 2 && bytes[0] == '\r' && bytes[1] == '\n';
        if ((bytes[0] == '\n' && (reply->held == 0 || cr_held)) || crlf) {
            end_head(reply, out, crlf || cr_held);
            return crlf ? 2 : 1;
        }
        if (reply->held == 0 && n == 1 && bytes[0] == '\r') {
            reply->head[0] = '\r';
            reply->held = 1;
            return 1;
        }
        reply->at_line_start = false;
    }
    return reply->decided ? take_line_rest(reply, out, bytes, n)
                          : take_line_start(reply, out, bytes, n);
}

} // namespace

void begin_reply_head(ReplyHead* reply) {
    begin_head(reply);
    begin_url_scrub(&reply->scrub);
    reply->code = 0;
    reply->interim = reply->decided = reply->at_line_start = reply->cr_last = false;
    reply->kind = FieldKind::ORDINARY;
    reply->length_state = BEFORE_DIGITS;
    reply->length = 0;
    reply->announced = reply->body_start = -1;
    reply->produced = 0;
}

bool reply_head_over(const ReplyHead& reply) {
    return reply.phase == PASSING;
}

// The head is read however long it is; what comes behind it passes on.
size_t pass_reply_bytes(ReplyHead* reply, char* chunk, size_t at, size_t n, int log_fd) {
    ReplyOut out{chunk, 0, 0, log_fd, &reply->scrub};
    size_t end = at + n;
    while (at < end && reply->phase != PASSING)
        at += take_head_bytes(reply, &out, chunk + at, end - at);
    if (reply->phase == PASSING)
        stop_scrubbing(&out);
    put(&out, chunk + at, end - at);
    flush_log(&out);
    reply->produced += static_cast<long long>(out.used);
    return out.used;
}

size_t release_reply_head(ReplyHead* reply, char* chunk, int log_fd) {
    ReplyOut out{chunk, 0, 0, log_fd, reply->phase == PASSING ? nullptr : &reply->scrub};
    give_up(reply, &out);
    stop_scrubbing(&out);
    flush_log(&out);
    reply->produced += static_cast<long long>(out.used);
    return out.used;
}
