// The program's entry point: banner, command line, then the listener for the rest of the run.
#include "server/command_line.hpp"
#include "server/listener.hpp"
#include "server/slot_table.hpp"

#include <cstdio>

namespace {

constexpr int USAGE_EXIT = 255;

constexpr char BANNER[] = "\nQuillan 1.2\n"
                          "A very small, multi-threaded HTTP/1.0 proxy server.\n"
                          "\n";

} // namespace

int main(int argc, char** argv) {
    // Each message reaches a pipe or a file as soon as it is true.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fputs(BANNER, stdout);
    if (!is_valid_argument_count(argc - 1)) {
        // An empty argument vector is possible when another program starts this one.
        print_usage(argc > 0 ? argv[0] : "quillan");
        return USAGE_EXIT;
    }
    ServerSettings settings = parse_command_line(argc - 1, argv + 1);
    thread_limit = settings.threads;
    if (settings.logging)
        printf("[P] entering logging mode\n");
    run_server(settings.port, settings.address, settings.mask, settings.logging);
    return 0;
}
