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

// The user information of an absolute URL in the request line, from *start up to its last '@'
// (*at): behind the method, the scheme's colon and its slashes, before the path, a blank or the
// end of the line. False when the target has none. The line ends in a NUL, which ends each scan.
bool find_user_information(const char* line, const char** start, const char** at) {
    const char* target = line + strcspn(line, WHITE_SPACE);
    target += strspn(target, WHITE_SPACE);
    size_t scheme = strspn(target, SCHEME_CHARACTERS);
    if (scheme == 0 || target[scheme] != ':')
        return false;
    *start = target + scheme + 1;
    *start += strspn(*start, "/");
    const char* end = *start + strcspn(*start, "/ \t\r\n\v\f");
    *at = nullptr;
    for (const char* c = *start; c < end; ++c)
        if (*c == '@')
            *at = c;
    return *at != nullptr;
}

} // namespace

void log_request_line(int log_fd, const char* line, int n) {
    if (log_fd == -1)
        return;
    const char* start = nullptr;
    const char* at = nullptr;
    if (!find_user_information(line, &start, &at)) {
        log_write(log_fd, line, static_cast<size_t>(n));
        return;
    }
    log_write(log_fd, line, static_cast<size_t>(start - line));
    log_write(log_fd, REDACTED, sizeof REDACTED - 1);
    log_write(log_fd, at, static_cast<size_t>(n) - static_cast<size_t>(at - line));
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
