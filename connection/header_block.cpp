// Passes the client's header block on to its server, keeping back the lines that concern only the
// client's connection to the proxy and telling the server to close after its reply.
#include "connection/header_block.hpp"

#include "connection/header_field.hpp"
#include "connection/header_log.hpp"
#include "connection/line_reader.hpp"
#include "platform/fd_io.hpp"

#include <cstring>

namespace {

constexpr char CLOSE_LINE[] = "Connection: close";
// The proxy's own line, its line end and the blank line behind it.
constexpr size_t BLOCK_END_SIZE = sizeof CLOSE_LINE - 1 + 2 + 2;

enum class Step { GO_ON, COMPLETE, CUT, SERVER_FAILED };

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

// Lines of the client's connection go nowhere; a credential's value stays out of the log.
bool pass_on(const BlockState& block, const char* bytes, int n, bool more_follows) {
    FieldKind kind = block.line.kind;
    if (kind == FieldKind::HOP_BY_HOP)
        return true;
    if (kind == FieldKind::ORDINARY)
        log_write(block.route.log_fd, bytes, static_cast<size_t>(n));
    return send_all(block.route.server_socket, bytes, static_cast<size_t>(n), more_follows) == n;
}

// A line that names no field of its own continues the field before it when it begins with a
// blank, and takes its kind.
void decide(BlockState* block, const FieldHead& head) {
    LineState& line = block->line;
    bool continuation = head.kind == FieldKind::ORDINARY && continues_field(line.head, line.held);
    if (!continuation)
        block->field = head.kind;
    line.kind = block->field;
    line.decided = true;
    if (line.kind == FieldKind::CREDENTIAL)
        log_redacted_start(block->route.log_fd, line.head, line.held,
                           continuation ? -1 : head.colon);
}

// Keeps the piece with the start of its line until the line's kind is known, then passes on
// all that was kept.
Step read_head(BlockState* block, const char* piece, int n, bool ended, bool more_follows) {
    LineState& line = block->line;
    if (n > LINE_HEAD_LIMIT - line.held)
        return Step::CUT;
    memcpy(line.head + line.held, piece, static_cast<size_t>(n));
    line.held += n;
    FieldHead head = read_field_head(line.head, line.held, ended);
    if (!head.decided)
        return Step::GO_ON;
    decide(block, head);
    return pass_on(*block, line.head, line.held, more_follows) ? Step::GO_ON : Step::SERVER_FAILED;
}

// "Connection: close" with the blank line's own line end, then the blank line, in one write.
bool end_block(const BlockState& block, const char* blank, int n) {
    char end[BLOCK_END_SIZE];
    size_t used = sizeof CLOSE_LINE - 1;
    memcpy(end, CLOSE_LINE, used);
    bool crlf = n == 2;
    memcpy(end + used, crlf ? "\r\n" : "\n", crlf ? 2 : 1);
    used += crlf ? 2 : 1;
    memcpy(end + used, blank, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
    log_write(block.route.log_fd, end, used);
    return send_all(block.route.server_socket, end, used, false) == static_cast<long>(used);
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
// behind it, and another read would only wait out the limit once more.
Step take_piece(BlockState* block, const char* piece, const LinePiece& read) {
    if (read.taken <= 0 || read.taken != read.length || is_cut_short(read.ended_line, read.taken))
        return Step::CUT;
    int n = read.length;
    if (block->at_line_start && is_blank_line(piece, n))
        return end_block(*block, piece, n) ? Step::COMPLETE : Step::SERVER_FAILED;
    if (block->at_line_start)
        begin_line(block);
    Step step = Step::GO_ON;
    if (!block->line.decided)
        step = read_head(block, piece, n, read.ended_line, read.more_pending);
    else if (!pass_on(*block, piece, n, read.more_pending))
        step = Step::SERVER_FAILED;
    if (step != Step::GO_ON)
        return step;
    if (read.ended_line)
        end_line(*block, piece, n);
    block->line.cr_last = piece[n - 1] == '\r';
    block->at_line_start = read.ended_line;
    return Step::GO_ON;
}

} // namespace

BlockEnd forward_header_block(const HeaderRoute& route, char* line, int request_length) {
    // The reader stops at the first line feed, so a line feed can only be the text's last byte.
    bool after_line_end = request_length >= 1 && line[request_length - 1] == '\n';
    if (is_cut_short(after_line_end, request_length))
        return BlockEnd::CUT;
    // The start of a header line is kept on the stack while its kind is unknown.
    BlockState block{route, after_line_end, FieldKind::ORDINARY, {}};
    // The rest of a long request line passes on as it comes.
    begin_line(&block);
    block.line.decided = !after_line_end;
    for (;;) {
        LinePiece read = read_piece(route.client_socket, line, LINE_SIZE, route.server_socket);
        switch (take_piece(&block, line, read)) {
        case Step::GO_ON:
            continue;
        case Step::COMPLETE:
            return BlockEnd::COMPLETE;
        case Step::CUT:
            return BlockEnd::CUT;
        case Step::SERVER_FAILED:
            return BlockEnd::SERVER_FAILED;
        }
    }
}
