// One connection in a worker: serve it, report it, close it.
#include "connection/connection_worker.hpp"

#include "connection/forwarder.hpp"
#include "output/trace_line.hpp"
#include "platform/fd_io.hpp"

#include <unistd.h>

void serve_connection(const ConnectionRecord& record) {
    int status = handle_connection(record);
    write_done_line({record.settings->trace_fd, record.slot, record.log_fd}, status);
    discard_pending_input(record.client_socket);
    close(record.client_socket);
    if (record.log_fd != -1)
        close(record.log_fd);
}
