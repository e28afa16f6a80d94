// Copies the request line and the header lines to a connection's log with credentials left out.
#include "connection/header_log.hpp"

#include "platform/fd_io.hpp"

#include <cstring>

namespace {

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

void log_redacted_start(int log_fd, const char* head, int n, int colon) {
    if (colon >= 0) {
        log_write(log_fd, head, static_cast<size_t>(colon));
        log_write(log_fd, REDACTED_VALUE, sizeof REDACTED_VALUE - 1);
        return;
    }
    log_write(log_fd, head, blanks_at(head, static_cast<size_t>(n)));
    log_write(log_fd, REDACTED, sizeof REDACTED - 1);
}

void log_redacted_line_end(int log_fd, bool crlf) {
    log_write(log_fd, crlf ? "\r\n" : "\n", crlf ? 2 : 1);
}
