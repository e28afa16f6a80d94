// libFuzzer target: header lines through handle_connection's header loop, its log copy and relay.
#include "connection/forwarder.hpp"
#include "fuzz/socket_feed.hpp"
#include "platform/fd_io.hpp"
#include "server/slot_table.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr char ORIGIN_REPLY[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfuzzed\n";
constexpr int ORIGIN_BACKLOG = 16;
constexpr size_t SINK_SIZE = 4096;
constexpr size_t REQUEST_LINE_SIZE = 160;
// The port that the proxy is made to believe it listens on, so a request to it gets the 403.
constexpr uint16_t OWN_PORT = 1;
constexpr int REQUEST_KINDS = 4;

// Each connection gets the reply and the end of the stream at once, so the relay never waits;
// then everything the header loop forwards is taken in until the proxy closes.
void serve_one(int connection) {
    write_all(connection, ORIGIN_REPLY, sizeof ORIGIN_REPLY - 1);
    shutdown(connection, SHUT_WR);
    char sink[SINK_SIZE];
    while (read(connection, sink, sizeof sink) > 0) {
    }
    close(connection);
}

void* run_origin(void* listener) {
    int socket = *static_cast<int*>(listener);
    for (;;) {
        int connection = accept(socket, nullptr, nullptr);
        if (connection >= 0)
            serve_one(connection);
        else if (errno != EINTR && errno != ECONNABORTED)
            return nullptr;
    }
}

// Listens on 127.0.0.1 on a port of the system's choice; returns it in host byte order.
uint16_t start_origin() {
    static int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    pthread_t thread;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&local), size) != 0 ||
        listen(listener, ORIGIN_BACKLOG) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        pthread_create(&thread, nullptr, run_origin, &listener) != 0) {
        perror("fuzz origin");
        abort();
    }
    pthread_detach(thread);
    return ntohs(local.sin_port);
}

// Writes to a client or origin that has gone must fail, not end the fuzzer; the trace lines
// on descriptor 0 go to a sink instead of the terminal; the log copy is made, into a sink too.
int set_up() {
    signal(SIGPIPE, SIG_IGN);
    int sink = open("/dev/null", O_WRONLY);
    dup2(sink, 0);
    listening_port = OWN_PORT;
    return sink;
}

// The request line in front of the header block, picked by the input's first byte: CR LF and
// LF line ends, a line longer than one read (its rest reaches the header loop) and the 403.
int request_line(uint8_t kind, uint16_t origin_port, char* line) {
    static const char* const forms[REQUEST_KINDS] = {
        "GET http://origin:%u/ HTTP/1.0\r\n",
        "POST /origin:%u/form HTTP/1.0\n",
        "GET http://origin:%u/long/path/that/runs/on/past/the/end/of/one/read/of/the/line/x/y",
        "GET http://localhost:%u/ HTTP/1.0\r\n",
    };
    unsigned port = kind % REQUEST_KINDS == 3 ? OWN_PORT : origin_port;
    return snprintf(line, REQUEST_LINE_SIZE, forms[kind % REQUEST_KINDS], port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int log_fd = set_up();
    static const uint16_t origin_port = start_origin();
    if (size == 0)
        return 0;
    SocketFeed feed{};
    if (!open_feed(&feed))
        return 0;
    char line[REQUEST_LINE_SIZE];
    feed_bytes(feed, line, static_cast<size_t>(request_line(data[0], origin_port, line)));
    feed_bytes(feed, data + 1, size - 1);
    end_feed(feed);
    ConnectionRecord record{htonl(INADDR_LOOPBACK), feed.client, log_fd, 0};
    int status = handle_connection(record);
    if (status != 200 && status != 403 && status != 502 && status != 503)
        abort();
    close_feed(&feed);
    return 0;
}
