// The per-connection trace lines on descriptor 0: the connect line and the done line.
#include "output/trace_line.hpp"

#include "output/number_writer.hpp"
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"

namespace {

// The longer of the two lines, with the widest slot index, addresses and port.
constexpr char LONGEST_TRACE_LINE[] = "[99] 255.255.255.255 => 255.255.255.255:65535\n";
static_assert(MAX_THREADS <= 100 && sizeof LONGEST_TRACE_LINE - 1 <= TEXT_CAPACITY,
              "a trace line must fit the text builder");

} // namespace

void begin_trace_line(TextBuilder* line, int slot) {
    append_bytes(line, "[", 1);
    write_decimal(line, slot);
    append_bytes(line, "] ", 2);
}

// One write a line: lines of workers that finish at the same moment follow each other whole.
void end_trace_line(TextBuilder* line, int trace_fd) {
    append_bytes(line, "\n", 1);
    write_all(trace_fd, line->bytes, line->used);
}
