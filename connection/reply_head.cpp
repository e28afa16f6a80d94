// The reply's head as it passes from the server to the client: without the lines of the server's
// connection to the proxy, told to close, and read for the body's length.
#include "connection/reply_head.hpp"

#include "connection/header_field.hpp"
#include "connection/header_log.hpp"
#include "platform/fd_io.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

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
