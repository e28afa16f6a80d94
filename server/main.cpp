// The program's entry point: banner, command line, then the listener for the rest of the run.
#include "server/command_line.hpp"
#include "server/listener.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>

namespace {

constexpr int USAGE_EXIT = 255;
constexpr int LISTENER_FAILED_EXIT = 1;
constexpr int STOPPED_EXIT = 0;
constexpr int STANDARD_DESCRIPTORS = 3;

constexpr char BANNER[] = "\nQuillan 1.2\n"
                          "A very small, multi-threaded HTTP/1.0 proxy server.\n"
                          "\n";

// A standard descriptor that the process was started without would go to the next socket
// opened, and console text would then reach a client. /dev/null holds each such place first;
// descriptor 0 takes the trace lines, so it is opened for writing too.
void hold_standard_descriptors() {
    for (int fd = 0; fd < STANDARD_DESCRIPTORS; ++fd)
        if (fcntl(fd, F_GETFD) == -1)
            open("/dev/null", O_RDWR);
}

} // namespace

int main(int argc, char** argv) {
    hold_standard_descriptors();
    // A console reader that has gone away, or a client, must fail the write, not end the server.
    signal(SIGPIPE, SIG_IGN);
    // Each message reaches a pipe or a file as soon as it is true.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fputs(BANNER, stdout);
    if (!is_usable_command_line(argc - 1, argv + 1)) {
        // An empty argument vector is possible when another program starts this one.
        print_usage(argc > 0 ? argv[0] : "quillan");
        return USAGE_EXIT;
    }
    // Complete once the listener is bound, and from then on only read, by every thread. Static,
    // since workers may still read it while the process ends after the listener has failed.
    static Settings settings = parse_command_line(argc - 1, argv + 1);
    if (settings.logging)
        printf("[P] entering logging mode\n");
    // The listener returns when it has failed, and has said why, or when a stop has ended.
    int listener = open_listener(settings.port);
    if (listener < 0)
        return LISTENER_FAILED_EXIT;
    settings.listening_port = bound_port(listener);
    return run_server(listener, settings) == 0 ? STOPPED_EXIT : LISTENER_FAILED_EXIT;
}
