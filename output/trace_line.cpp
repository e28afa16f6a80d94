// The per-connection trace lines on descriptor 0: the connect line and the done line.
#include "output/trace_line.hpp"

#include "output/number_writer.hpp"
#include "platform/fd_io.hpp"

namespace {

// The descriptor the process inherits as its standard input: started from a console it is the
// terminal, and redirected (0>>trace.txt) it keeps the trace apart from the listener's messages
// on standard output. A descriptor 0 that cannot be written loses the lines, nothing else.
constexpr int TRACE_FD = 0;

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
void end_trace_line(TextBuilder* line) {
    append_bytes(line, "\n", 1);
    write_all(TRACE_FD, line->bytes, line->used);
}
