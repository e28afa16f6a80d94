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
// bytes read (goes_on), an '@' may still follow, so all of it that was read counts. False when
// the target holds none.
bool find_user_information(const char* line, int n, bool goes_on, const char** start,
                           const char** end) {
    *start = find_authority(line);
    if (*start == nullptr)
        return false;
    const char* authority_end = *start + strcspn(*start, "/ \t\r\n\v\f");
    if (goes_on && authority_end == line + n) {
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

void log_request_line(int log_fd, const char* line, int n, bool goes_on) {
    if (log_fd == -1)
        return;
    const char* start = nullptr;
    const char* end = nullptr;
    if (!find_user_information(line, n, goes_on, &start, &end)) {
        log_write(log_fd, line, static_cast<size_t>(n));
        return;
    }
    log_write(log_fd, line, static_cast<size_t>(start - line));
    log_write(log_fd, REDACTED, sizeof REDACTED - 1);
    log_write(log_fd, end, static_cast<size_t>(n) - static_cast<size_t>(end - line));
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
