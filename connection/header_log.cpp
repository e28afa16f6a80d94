// Copies the request line and the header lines to a connection's log with credentials left out.
#include "connection/header_log.hpp"

#include "connection/request_target.hpp"
#include "platform/fd_io.hpp"

#include <cstring>

namespace {

constexpr char REDACTED_VALUE[] = ": [redacted]";
constexpr char REDACTED[] = "[redacted]";
constexpr char WHITE_SPACE[] = " \t\r\n\v\f";
constexpr char SCHEME_CHARACTERS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
constexpr unsigned HTTP_TAIL = 'h' << 24 | 't' << 16 | 't' << 8 | 'p';

enum ScrubPhase { TEXT, AFTER_COLON, IN_AUTHORITY, SKIPPING };

// What a byte outside an authority does: nothing more, or begin one at itself or behind it.
enum class Begins { NONE, HERE, NEXT };

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

size_t blanks_at(const char* text, size_t n) {
    size_t i = 0;
    while (i < n && is_blank(text[i]))
        ++i;
    return i;
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_character(char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

void end_run(UrlScrub* scrub) {
    scrub->run_letter = false;
    scrub->run_tail = 0;
}

// A scheme is a letter and the scheme characters behind it, so a run of them holds one when it
// holds a letter; "http" at the run's end takes any number of slashes, every other needs two.
Begins text_byte(UrlScrub* scrub, char c) {
    if (is_scheme_character(c)) {
        scrub->run_letter = scrub->run_letter || is_letter(c);
        unsigned lower = static_cast<unsigned char>(is_letter(c) ? (c | 0x20) : c);
        scrub->run_tail = scrub->run_tail << 8 | lower;
        return Begins::NONE;
    }
    if (c == ':' && scrub->run_letter) {
        scrub->phase = AFTER_COLON;
        scrub->http = scrub->run_tail == HTTP_TAIL;
        scrub->slashes = 0;
    }
    end_run(scrub);
    return Begins::NONE;
}

Begins outside_byte(UrlScrub* scrub, char c) {
    if (scrub->phase == TEXT)
        return text_byte(scrub, c);
    if (c == '/') {
        ++scrub->slashes;
        if (scrub->http || scrub->slashes < 2)
            return Begins::NONE;
        scrub->phase = IN_AUTHORITY;
        return Begins::NEXT;
    }
    if (scrub->http) {
        scrub->phase = IN_AUTHORITY;
        return Begins::HERE;
    }
    scrub->phase = TEXT;
    return text_byte(scrub, c);
}

void hold_nothing(UrlScrub* scrub) {
    scrub->held = 0;
    scrub->last_at = -1;
}

// The authority has ended: what stands before its last '@' is user information. What is shown
// of it is read again as text, for a scheme whose slashes the byte that ended it may begin: an
// authority that begins inside it ends with it and holds no '@', so its bytes are text too.
void finish_authority(UrlScrub* scrub, int log_fd) {
    const char* shown = scrub->hold;
    auto count = static_cast<size_t>(scrub->held);
    if (scrub->last_at >= 0) {
        log_write(log_fd, REDACTED, sizeof REDACTED - 1);
        shown += scrub->last_at;
        count -= static_cast<size_t>(scrub->last_at);
    }
    log_write(log_fd, shown, count);
    scrub->phase = TEXT;
    end_run(scrub);
    for (size_t i = 0; i < count; ++i) {
        Begins begins = outside_byte(scrub, shown[i]);
        if (begins == Begins::NONE)
            continue;
        scrub->phase = TEXT;
        end_run(scrub);
        if (begins == Begins::HERE)
            outside_byte(scrub, shown[i]);
    }
    hold_nothing(scrub);
}

// A byte of an authority, or of one too long to hold. Returns whether the authority goes on.
bool authority_byte(UrlScrub* scrub, int log_fd, char c) {
    if (ends_authority(c)) {
        if (scrub->phase == IN_AUTHORITY) {
            finish_authority(scrub, log_fd);
        } else {
            scrub->phase = TEXT;
            end_run(scrub);
        }
        return false;
    }
    if (scrub->phase == SKIPPING)
        return true;
    if (scrub->held == LINE_HEAD_LIMIT) {
        log_write(log_fd, REDACTED, sizeof REDACTED - 1);
        scrub->phase = SKIPPING;
        return true;
    }
    if (c == '@')
        scrub->last_at = scrub->held;
    scrub->hold[scrub->held++] = c;
    return true;
}

// Where the request target's authority begins: behind the scheme's colon, or behind the slash
// that starts a target of the path form, whose first segment names the host; and behind any
// further slashes. Null when the target has neither form. The line ends in a NUL, which ends
// each scan.
const char* find_authority(const char* line) {
    const char* target = line + strcspn(line, WHITE_SPACE);
    target += strspn(target, WHITE_SPACE);
    size_t scheme = strspn(target, SCHEME_CHARACTERS);
    if (target[0] != '/' && (scheme == 0 || target[scheme] != ':'))
        return nullptr;
    const char* start = target[0] == '/' ? target : target + scheme + 1;
    return start + strspn(start, "/");
}

} // namespace

void begin_url_scrub(UrlScrub* scrub) {
    scrub->phase = TEXT;
    end_run(scrub);
    scrub->http = false;
    scrub->slashes = 0;
    hold_nothing(scrub);
}

void log_scrubbed(UrlScrub* scrub, int log_fd, const char* bytes, size_t n) {
    size_t shown_from = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = bytes[i];
        if (scrub->phase >= IN_AUTHORITY) {
            if (authority_byte(scrub, log_fd, c))
                continue;
            shown_from = i;
        }
        Begins begins = outside_byte(scrub, c);
        if (begins == Begins::NONE)
            continue;
        size_t start = begins == Begins::HERE ? i : i + 1;
        log_write(log_fd, bytes + shown_from, start - shown_from);
        hold_nothing(scrub);
        if (begins == Begins::HERE && !authority_byte(scrub, log_fd, c)) {
            shown_from = i;
            outside_byte(scrub, c);
        }
    }
    if (scrub->phase < IN_AUTHORITY)
        log_write(log_fd, bytes + shown_from, n - shown_from);
}

void end_url_scrub(UrlScrub* scrub, int log_fd, bool goes_on) {
    if (scrub->phase == IN_AUTHORITY && goes_on && scrub->held > 0)
        log_write(log_fd, REDACTED, sizeof REDACTED - 1);
    else if (scrub->phase == IN_AUTHORITY)
        finish_authority(scrub, log_fd);
    begin_url_scrub(scrub);
}

void log_request_line(int log_fd, const char* line, int n, bool goes_on) {
    if (log_fd == -1)
        return;
    UrlScrub scrub;
    begin_url_scrub(&scrub);
    const char* target = find_authority(line);
    if (target != nullptr && target > line + n)
        target = nullptr;
    size_t before = target != nullptr ? static_cast<size_t>(target - line) : 0;
    log_scrubbed(&scrub, log_fd, line, before);
    // The target's authority is one whatever its scheme, and also in the path form.
    if (target != nullptr && scrub.phase != IN_AUTHORITY) {
        scrub.phase = IN_AUTHORITY;
        hold_nothing(&scrub);
    }
    log_scrubbed(&scrub, log_fd, line + before, static_cast<size_t>(n) - before);
    end_url_scrub(&scrub, log_fd, goes_on);
}

void log_origin_form(int log_fd, const char* line, size_t n) {
    if (log_fd == -1)
        return;
    UrlScrub scrub;
    begin_url_scrub(&scrub);
    log_scrubbed(&scrub, log_fd, line, n);
}

void resume_origin_form(UrlScrub* scrub, const char* line, size_t n) {
    begin_url_scrub(scrub);
    log_scrubbed(scrub, -1, line, n);
}

void log_redacted_start(int log_fd, const char* head, int n, int end) {
    if (end >= 0) {
        log_write(log_fd, head, static_cast<size_t>(end));
        log_write(log_fd, REDACTED_VALUE, sizeof REDACTED_VALUE - 1);
        return;
    }
    log_write(log_fd, head, blanks_at(head, static_cast<size_t>(n)));
    log_write(log_fd, REDACTED, sizeof REDACTED - 1);
}

void log_redacted_line_end(int log_fd, bool crlf) {
    log_write(log_fd, crlf ? "\r\n" : "\n", crlf ? 2 : 1);
}
