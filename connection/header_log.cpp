// Copies the request line and the header lines to a connection's log with credentials left out.
#include "connection/header_log.hpp"

#include "platform/fd_io.hpp"

#include <cstring>
#include <strings.h>

namespace {

constexpr const char* SECRET_FIELDS[] = {"Authorization", "Proxy-Authorization", "Cookie"};
constexpr char REDACTED_VALUE[] = ": [redacted]";
constexpr char REDACTED[] = "[redacted]";
constexpr char WHITE_SPACE[] = " \t\r\n\v\f";
constexpr char SCHEME_CHARACTERS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

size_t blanks_at(const char* text, size_t n) {
    size_t i = 0;
    while (i < n && is_blank(text[i]))
        ++i;
    return i;
}

// The offset of the colon when the piece starts a credential line, else 0. Blanks before the
// name and between the name and the colon do not hide it.
size_t secret_colon(const char* piece, int n) {
    const char* colon = static_cast<const char*>(memchr(piece, ':', static_cast<size_t>(n)));
    if (colon == nullptr)
        return 0;
    size_t start = blanks_at(piece, static_cast<size_t>(n));
    size_t end = static_cast<size_t>(colon - piece);
    while (end > start && is_blank(piece[end - 1]))
        --end;
    for (const char* field : SECRET_FIELDS)
        if (strlen(field) == end - start && strncasecmp(field, piece + start, end - start) == 0)
            return static_cast<size_t>(colon - piece);
    return 0;
}

// The piece's trailing CR LF or LF, counting a CR that ended the piece before.
void log_line_end(int log_fd, const HeaderLogState* state, const char* piece, int n) {
    bool crlf = (n >= 2 && piece[n - 2] == '\r' && piece[n - 1] == '\n') ||
                (n == 1 && piece[0] == '\n' && state->pending_cr);
    if (crlf)
        log_write(log_fd, "\r\n", 2);
    else if (n >= 1 && piece[n - 1] == '\n')
        log_write(log_fd, "\n", 1);
}

// At the start of a line: logs what stands of a credential line before its value, and tells
// whether the rest of the line is left out.
bool start_line(int log_fd, HeaderLogState* state, const char* piece, int n) {
    size_t colon = secret_colon(piece, n);
    if (colon > 0) {
        log_write(log_fd, piece, colon);
        log_write(log_fd, REDACTED_VALUE, sizeof REDACTED_VALUE - 1);
        state->secret_field = true;
        return true;
    }
    if (state->secret_field && is_blank(piece[0])) {
        log_write(log_fd, piece, blanks_at(piece, static_cast<size_t>(n)));
        log_write(log_fd, REDACTED, sizeof REDACTED - 1);
        return true;
    }
    state->secret_field = false;
    return false;
}

// Where the authority of the request target begins: behind the scheme's colon, or behind the
// slash that starts a target of the path form, whose first segment names the host; and behind
// any further slashes. Null when the target has neither form. The line ends in a NUL, which
// ends each scan.
const char* find_authority(const char* line) {
    const char* target = line + strcspn(line, WHITE_SPACE);
    target += strspn(target, WHITE_SPACE);
    size_t scheme = strspn(target, SCHEME_CHARACTERS);
    if (target[0] != '/' && (scheme == 0 || target[scheme] != ':'))
        return nullptr;
    const char* start = target[0] == '/' ? target : target + scheme + 1;
    return start + strspn(start, "/");
}

// The user information in the n bytes of the line, from *start up to *end: up to the last '@'
// of the authority, which ends at a slash or white space. When the authority runs on past the
// bytes read (cut), an '@' may still follow, so all of it that was read counts. False when the
// target holds none.
bool find_user_information(const char* line, int n, bool cut, const char** start,
                           const char** end) {
    *start = find_authority(line);
    if (*start == nullptr)
        return false;
    const char* authority_end = *start + strcspn(*start, "/ \t\r\n\v\f");
    if (cut && authority_end == line + n) {
        *end = authority_end;
        return authority_end != *start;
    }
    *end = nullptr;
    for (const char* c = *start; c < authority_end; ++c)
        if (*c == '@')
            *end = c;
    return *end != nullptr;
}

} // namespace

void log_request_line(int log_fd, const char* line, int n, bool cut) {
    if (log_fd == -1)
        return;
    const char* start = nullptr;
    const char* end = nullptr;
    if (!find_user_information(line, n, cut, &start, &end)) {
        log_write(log_fd, line, static_cast<size_t>(n));
        return;
    }
    log_write(log_fd, line, static_cast<size_t>(start - line));
    log_write(log_fd, REDACTED, sizeof REDACTED - 1);
    log_write(log_fd, end, static_cast<size_t>(n) - static_cast<size_t>(end - line));
}

void log_header_piece(int log_fd, HeaderLogState* state, const char* piece, int n,
                      bool ended_line) {
    if (log_fd == -1)
        return;
    if (n > 0) {
        if (state->at_line_start)
            state->redacting = start_line(log_fd, state, piece, n);
        if (state->redacting)
            log_line_end(log_fd, state, piece, n);
        else
            log_write(log_fd, piece, static_cast<size_t>(n));
        state->pending_cr = piece[n - 1] == '\r';
    }
    if (ended_line)
        state->redacting = false;
    state->at_line_start = ended_line;
}
