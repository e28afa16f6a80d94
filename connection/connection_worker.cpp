// One connection in a worker: serve it, report it, close it.
#include "connection/connection_worker.hpp"

#include "connection/client_close.hpp"
#include "connection/forwarder.hpp"
#include "output/status_text.hpp"
#include "output/trace_line.hpp"
#include "platform/fd_io.hpp"

#include <unistd.h>

namespace {

void write_done_line(const ConnectionRecord& record, int status) {
    TextBuilder line{};
    begin_trace_line(&line, record.slot);
    append_text(&line, "done: ");
    write_status(&line, status);
    end_trace_line(&line, record.settings->trace_fd);
}

} // namespace

// The done line and the log's end come when the reply is over; the client's close may still
// wait for what the client sends, and the slot stays busy until it is closed.
void serve_connection(const ConnectionRecord& record) {
    ConnectionOutcome outcome = carry_request(record);
    write_done_line(record, outcome.status);
    if (record.log_fd != -1)
        close(record.log_fd);
    close_client(record.client_socket, outcome.close);
}
