// Reads the command line: port, worker count, client address and mask.
#include "server/command_line.hpp"

#include "platform/limits.hpp"
#include "platform/number_text.hpp"
#include "server/slot_table.hpp"

#include <climits>
#include <cstdio>

namespace {

constexpr int MAX_ARGUMENTS = 4;
constexpr int MAX_PORT = 65535;
// The descriptor the process inherits as its standard input: started from a console it is the
// terminal, and redirected (0>>trace.txt) it keeps the trace apart from the listener's messages
// on standard output. A descriptor 0 that cannot be written loses the lines, nothing else.
constexpr int TRACE_FD = 0;

int clamp_threads(int count) {
    if (count <= 0)
        return 1;
    return count > MAX_THREADS ? MAX_THREADS : count;
}

} // namespace

bool is_usable_command_line(int count, const char* const* arguments) {
    if (count < 1 || count > MAX_ARGUMENTS || !has_digits(arguments[0]))
        return false;
    int port = parse_decimal(arguments[0]);
    return port >= -MAX_PORT && port <= MAX_PORT;
}

Settings parse_command_line(int count, const char* const* arguments) {
    Settings settings{};
    if (count == 2 || count == 4)
        settings.threads = clamp_threads(parse_decimal(arguments[1]));
    if (count >= 3) {
        int first = count == 3 ? 1 : 2;
        settings.address = parse_dotted(arguments[first]);
        settings.mask = parse_dotted(arguments[first + 1]);
        // A zero mask leaves the address as it is: any other address then admits no client.
        if (settings.mask != 0)
            settings.address &= settings.mask;
    }
    int port = parse_decimal(arguments[0]);
    settings.logging = port < 0 ? 1 : 0;
    settings.port = port < 0 ? -port : port;
    settings.trace_fd = TRACE_FD;
    return settings;
}

void print_usage(const char* program) {
    fprintf(stderr, "Quillan: a very simple, multi-threaded HTTP proxy server.\n");
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "  %s port\n", program);
    fprintf(stderr, "  %s port threads\n", program);
    fprintf(stderr, "  %s port address mask  (for firewalling clients)\n", program);
    fprintf(stderr, "  %s port threads address mask  (for firewalling clients)\n", program);
    fprintf(stderr, "  <threads> are the maximum number of threads to multitask (%d max)\n",
            MAX_THREADS);
    fprintf(stderr, "  <address> and <mask> are used for firewalling local hosts.  These\n");
    fprintf(stderr, "     are in standard IP dot notation: X.X.X.X\n");
    fprintf(stderr, "     Only hosts matching the address and mask are permitted to connect.\n");
}
