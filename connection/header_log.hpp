// Copies the request line and the header lines to a connection's log with credentials left out.
#pragma once

// Logs the n bytes of the request line as read, with the user information of an absolute URL
// ("http://user:password@host/") or of a path's first segment ("/user:password@host/") as
// "[redacted]": that of the request target whatever its scheme, and that behind every "http:" in
// the line, wherever it stands. An authority ends at '/', '?', '#' or white space. goes_on tells
// that the line goes on behind the n bytes: an authority that reaches their end is then left out
// whole, as an '@' may still follow.
void log_request_line(int log_fd, const char* line, int n, bool goes_on);

// The log's copy of a credential line, up to its line end: what stands before the colon (the
// name and any blanks around it) and ": [redacted]"; with colon -1 the line continues such a
// field, and its copy is its leading blanks and "[redacted]".
void log_redacted_start(int log_fd, const char* head, int n, int colon);

// The line end of a credential line's log copy: CR LF, or a lone LF.
void log_redacted_line_end(int log_fd, bool crlf);
