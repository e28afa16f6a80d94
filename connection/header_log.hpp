// Copies header lines to a connection's log with the values of credential headers left out.
#pragma once

// What the log copy knows of the line that the next piece belongs to.
struct HeaderLogState {
    bool at_line_start; // the previous piece ended its line
    bool redacting;     // inside a credential line that is longer than one piece
    bool pending_cr;    // that line's last piece so far ended in a carriage return
};

// Logs the n bytes of one piece of the header block as the header loop read it; ended_line
// tells whether the read stopped on a line feed (which may lie behind a NUL, outside the n bytes).
// Authorization, Proxy-Authorization and Cookie lines are stored as "Name: [redacted]" and their
// line end.
void log_header_piece(int log_fd, HeaderLogState* state, const char* piece, int n, bool ended_line);
