// Copies header lines to a connection's log with the values of credential headers left out.
#include "connection/header_log.hpp"

#include "platform/fd_io.hpp"

#include <cstring>
#include <strings.h>

namespace {

constexpr const char* SECRET_FIELDS[] = {"Authorization", "Proxy-Authorization", "Cookie"};
constexpr char REDACTED[] = ": [redacted]";

// The length of the field name when the piece starts a credential line, else 0.
size_t secret_name_length(const char* piece, int n) {
    const char* colon = static_cast<const char*>(memchr(piece, ':', static_cast<size_t>(n)));
    if (colon == nullptr)
        return 0;
    size_t name = static_cast<size_t>(colon - piece);
    for (const char* field : SECRET_FIELDS)
        if (strlen(field) == name && strncasecmp(field, piece, name) == 0)
            return name;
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

} // namespace

void log_header_piece(int log_fd, HeaderLogState* state, const char* piece, int n,
                      bool ended_line) {
    if (log_fd == -1)
        return;
    if (n > 0) {
        size_t name = state->at_line_start ? secret_name_length(piece, n) : 0;
        if (name > 0) {
            log_write(log_fd, piece, name);
            log_write(log_fd, REDACTED, sizeof REDACTED - 1);
            state->redacting = true;
        }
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
