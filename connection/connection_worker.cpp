// One connection in a worker: serve it, report it, close it.
#include "connection/connection_worker.hpp"

#include "connection/forwarder.hpp"
#include "output/status_text.hpp"
#include "output/trace_line.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The most unread client input taken off the socket before it is closed.
constexpr size_t DRAIN_LIMIT = size_t{64} * 1024;
constexpr size_t DRAIN_CHUNK = 256;

void write_done_line(const ConnectionRecord& record, int status) {
    TextBuilder line{};
    begin_trace_line(&line, record.slot);
    append_text(&line, "done: ");
    write_status(&line, status);
    end_trace_line(&line, record.settings->trace_fd);
}

// Closing a socket with unread input resets the connection, and a reset makes the client's
// system discard the reply or error page that it has not read yet. So input that has already
// arrived (header lines behind a refused request line, a request body) is read and dropped,
// without waiting for more.
void discard_pending_input(int socket) {
    char chunk[DRAIN_CHUNK];
    for (size_t taken = 0; taken < DRAIN_LIMIT;) {
        ssize_t n = recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0)
            return;
        taken += static_cast<size_t>(n);
    }
}

} // namespace

void serve_connection(const ConnectionRecord& record) {
    int status = handle_connection(record);
    write_done_line(record, status);
    discard_pending_input(record.client_socket);
    close(record.client_socket);
    if (record.log_fd != -1)
        close(record.log_fd);
}
