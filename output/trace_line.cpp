// The per-connection trace lines on descriptor 0, the connect line and the done line, and the
// connect line's copy in the log.
#include "output/trace_line.hpp"

#include "output/status_text.hpp"
#include "output/text_builder.hpp"
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"

namespace {

// The longer of the two lines, with the widest slot index, addresses and port.
constexpr char LONGEST_TRACE_LINE[] = "[99] 255.255.255.255 => 255.255.255.255:65535\n";
static_assert(MAX_THREADS <= 100 && sizeof LONGEST_TRACE_LINE - 1 <= TEXT_CAPACITY,
              "a trace line must fit the text builder");

void begin_trace_line(TextBuilder* line, int slot) {
    append_bytes(line, "[", 1);
    append_decimal(line, slot);
    append_bytes(line, "] ", 2);
}

// One write a line: lines of workers that finish at the same moment follow each other whole.
void end_trace_line(TextBuilder* line, int trace_fd) {
    append_bytes(line, "\n", 1);
    write_all(trace_fd, line->bytes, line->used);
}

} // namespace

void write_connect_line(const TraceRoute& route, uint32_t client_address, uint32_t server_address,
                        uint16_t server_port) {
    TextBuilder line{};
    begin_trace_line(&line, route.slot);
    size_t prefix = line.used;
    append_ipv4(&line, client_address);
    append_text(&line, " => ");
    append_ipv4(&line, server_address);
    append_bytes(&line, ":", 1);
    append_decimal(&line, server_port);
    end_trace_line(&line, route.trace_fd);
    log_write(route.log_fd, line.bytes + prefix, line.used - prefix);
}

void write_done_line(const TraceRoute& route, int status) {
    TextBuilder line{};
    begin_trace_line(&line, route.slot);
    append_text(&line, "done: ");
    append_status(&line, status);
    end_trace_line(&line, route.trace_fd);
}
