// The body of every worker thread: serve one connection, report it, give the slot back.
#include "connection/connection_worker.hpp"

#include "connection/forwarder.hpp"
#include "output/number_writer.hpp"
#include "output/status_text.hpp"
#include "platform/fd_io.hpp"

#include <csignal>
#include <unistd.h>

namespace {

constexpr int CONSOLE = 0;

void write_done_line(int slot, int status) {
    write_text(CONSOLE, "[");
    write_decimal(CONSOLE, slot);
    write_text(CONSOLE, "] done: ");
    write_status(CONSOLE, status);
    write_text(CONSOLE, "\n");
}

} // namespace

void* connection_thread(void* argument) {
    // A client or server that has gone away must fail the write, not end the process.
    signal(SIGPIPE, SIG_IGN);
    const ConnectionRecord& record = *static_cast<const ConnectionRecord*>(argument);
    int status = handle_connection(record);
    write_done_line(record.slot, status);
    close(record.client_socket);
    if (record.log_fd != -1)
        close(record.log_fd);
    // Last touch of the record: from here on the listener may hand the slot to a new client.
    slot_busy[record.slot].store(0, std::memory_order_release);
    return nullptr;
}
