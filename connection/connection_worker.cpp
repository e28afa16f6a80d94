// The body of every worker thread: serve one connection, report it, give the slot back.
#include "connection/connection_worker.hpp"

#include "connection/forwarder.hpp"
#include "output/status_text.hpp"
#include "output/trace_line.hpp"
#include "platform/fd_io.hpp"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void write_done_line(int slot, int status) {
    TextBuilder line{};
    begin_trace_line(&line, slot);
    append_text(&line, "done: ");
    write_status(&line, status);
    end_trace_line(&line);
}

} // namespace

void* connection_thread(void* argument) {
    // A client or server that has gone away must fail the write, not end the process.
    signal(SIGPIPE, SIG_IGN);
    const ConnectionRecord& record = *static_cast<const ConnectionRecord*>(argument);
    int status = handle_connection(record);
    write_done_line(record.slot, status);
    discard_pending_input(record.client_socket);
    close(record.client_socket);
    if (record.log_fd != -1)
        close(record.log_fd);
    // Last touch of the record: from here on the listener may hand the slot to a new client.
    record.busy->store(0, std::memory_order_release);
    return nullptr;
}
