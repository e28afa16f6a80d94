// One connection in a worker: serve it, report it, close it.
#include "connection/connection_worker.hpp"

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

void serve_connection(const ConnectionRecord& record) {
    int status = handle_connection(record);
    write_done_line(record, status);
    discard_pending_input(record.client_socket);
    close(record.client_socket);
    if (record.log_fd != -1)
        close(record.log_fd);
}
