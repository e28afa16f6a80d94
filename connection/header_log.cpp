// Copies the request line and the header lines to a connection's log with credentials left out.
#include "connection/header_log.hpp"

#include "connection/request_target.hpp"
#include "platform/fd_io.hpp"

#include <cstring>
#include <strings.h>

namespace {

constexpr char REDACTED_VALUE[] = ": [redacted]";
constexpr char REDACTED[] = "[redacted]";
constexpr char WHITE_SPACE[] = " \t\r\n\v\f";
constexpr char URL_SCHEME[] = "http:";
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

// The authority behind the first "http:" (in any case) that begins at or behind from, behind the
// slashes that follow it, wherever it stands in the line: a URL behind a blank before the method,
// in the method's place or in the query. Null when there is none.
const char* next_url_authority(const char* from, const char* end) {
    constexpr size_t scheme = sizeof URL_SCHEME - 1;
    for (const char* at = from; static_cast<size_t>(end - at) >= scheme; ++at)
        if (strncasecmp(at, URL_SCHEME, scheme) == 0)
            return at + scheme + strspn(at + scheme, "/");
    return nullptr;
}

// The next authority to look at, at or behind from: the request target's, taken once, or one
// behind an "http:". Each call finds one further on, so the scan ends.
const char* next_authority(const char* from, const char* end, const char** target) {
    const char* url = next_url_authority(from, end);
    const char* own = *target;
    if (own != nullptr && own >= from && (url == nullptr || own <= url)) {
        *target = nullptr;
        return own;
    }
    if (own != nullptr && own < from)
        *target = nullptr;
    return url;
}

// Where the user information of the authority at start ends: at the authority's last '@'. When
// the authority runs on past the n bytes read (goes_on), an '@' may still follow, so all of it
// that was read counts. Null when it holds none.
const char* user_information_end(const char* line, int n, bool goes_on, const char* start) {
    int from = static_cast<int>(start - line);
    int end = end_of_authority(line, from, n);
    if (goes_on && end == n)
        return end > from ? line + end : nullptr;
    const char* at = nullptr;
    for (int i = from; i < end; ++i)
        if (line[i] == '@')
            at = line + i;
    return at;
}

} // namespace

void log_request_line(int log_fd, const char* line, int n, bool goes_on) {
    if (log_fd == -1)
        return;
    const char* end = line + n;
    const char* target = find_authority(line);
    const char* written = line;
    const char* from = line;
    while (const char* start = next_authority(from, end, &target)) {
        const char* information_end = user_information_end(line, n, goes_on, start);
        from = start;
        if (information_end == nullptr)
            continue;
        log_write(log_fd, written, static_cast<size_t>(start - written));
        log_write(log_fd, REDACTED, sizeof REDACTED - 1);
        written = from = information_end;
    }
    log_write(log_fd, written, static_cast<size_t>(end - written));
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
