// Copies the request line and the header lines to a connection's log with credentials left out.
#pragma once

#include "platform/limits.hpp"

#include <cstddef>

// The log's copy of text that passes in pieces, with the user information of every URL in it
// ("scheme://user:password@host", and "http:" behind any number of slashes) as "[redacted]". An
// authority's start is held until it ends at '/', '?', '#' or white space, up to LINE_HEAD_LIMIT
// bytes, so that the copy is the same however the text is split; a longer one is left out from
// its start to its end. Percent-encoded text is not decoded.
struct UrlScrub {
    int phase;
    bool run_letter;   // the scheme characters in a row before this byte hold a letter
    unsigned run_tail; // their last four, lower case
    bool http;         // the scheme before the colon is "http", which takes any slashes
    int slashes;       // behind the scheme's colon
    int held;
    int last_at; // the last '@' among the held bytes, -1 for none
    char hold[LINE_HEAD_LIMIT];
};

void begin_url_scrub(UrlScrub* scrub);

// Logs the n bytes with what the scrub finds left out; an authority still open stays held.
void log_scrubbed(UrlScrub* scrub, int log_fd, const char* bytes, size_t n);

// The text has ended: a held authority goes to the log, all of it as "[redacted]" when the text
// goes on past what was read (goes_on), as an '@' may still follow.
void end_url_scrub(UrlScrub* scrub, int log_fd, bool goes_on);

// Logs the n bytes of the request line as read, with the user information of the request
// target's authority (an absolute URL of any scheme, or a path's first segment,
// "/user:password@host/") and of every URL in the line as "[redacted]". goes_on tells that the
// line goes on behind the n bytes: an authority that reaches their end is then left out whole.
void log_request_line(int log_fd, const char* line, int n, bool goes_on);

// The log's copy of the request line in origin form. An authority that reaches the end of a line
// that goes on is held back: the header loop, which logs the rest of the line, takes it up with
// resume_origin_form.
void log_origin_form(int log_fd, const char* line, size_t n);

// The scrub as log_origin_form left it for the same bytes, with nothing logged.
void resume_origin_form(UrlScrub* scrub, const char* line, size_t n);

// The log's copy of a credential line, up to its line end: its bytes up to end and
// ": [redacted]"; with end -1 the line continues such a field, and its copy is its leading
// blanks and "[redacted]".
void log_redacted_start(int log_fd, const char* head, int n, int end);

// The line end of a credential line's log copy: CR LF, or a lone LF.
void log_redacted_line_end(int log_fd, bool crlf);
