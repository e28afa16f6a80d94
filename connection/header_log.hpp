// Copies the request line and the header lines to a connection's log with credentials left out.
#pragma once

// What the log copy knows of the line that the next piece belongs to.
struct HeaderLogState {
    bool at_line_start; // the previous piece ended its line
    bool redacting;     // inside a credential line that is longer than one piece
    bool pending_cr;    // that line's last piece so far ended in a carriage return
    bool secret_field;  // the last field begun is a credential, so its continuation lines are too
};

// Logs the n bytes of the request line as read, with the user information of an absolute URL
// ("http://user:password@host/") or of a path's first segment ("/user:password@host/") as
// "[redacted]". cut tells that the line goes on behind the n bytes: an authority that reaches
// their end is then left out whole, as an '@' may still follow.
void log_request_line(int log_fd, const char* line, int n, bool cut);

// Logs the n bytes of one piece of the header block as the header loop read it; ended_line
// tells whether the read stopped on a line feed (which may lie behind a NUL, outside the n bytes).
// Authorization, Proxy-Authorization and Cookie lines, also with blanks around their names, are
// stored as the name, ": [redacted]" and their line end; their continuation lines (beginning
// with a blank or a tab) as their leading blanks, "[redacted]" and their line end.
void log_header_piece(int log_fd, HeaderLogState* state, const char* piece, int n, bool ended_line);
