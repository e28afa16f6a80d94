// Copies the request line and the header lines to a connection's log with credentials left out.
#pragma once

// Logs the request line as read, with the user information of an absolute URL
// ("http://user:password@host/") as "[redacted]".
void log_request_line(int log_fd, const char* line, int n);

// The log's copy of a credential line, up to its line end: what stands before the colon (the
// name and any blanks around it) and ": [redacted]"; with colon -1 the line continues such a
// field, and its copy is its leading blanks and "[redacted]".
void log_redacted_start(int log_fd, const char* head, int n, int colon);

// The line end of a credential line's log copy: CR LF, or a lone LF.
void log_redacted_line_end(int log_fd, bool crlf);
