// Microbenchmarks of the line reader, the request-line parser and the relay over socket pairs,
// whose end [0] plays the client or server and end [1] the proxy's end.
#include "connection/context.hpp"
#include "connection/line_reader.hpp"
#include "connection/relay.hpp"
#include "connection/request_line.hpp"
#include "connection/request_target.hpp"
#include "connection/resolver.hpp"
#include "connection/worker.hpp"
#include "support/line_source.hpp"
#include "support/socket_pair.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int NO_LOG = -1;
constexpr int MAX_LINE_BYTES = LINE_SIZE - 1;
constexpr int RELAY_BODY_BYTES = 16 * 1024;

// A header line of exactly the given length, line feed included.
void fill_line(char* line, int length) {
    memset(line, 'a', static_cast<size_t>(length));
    line[length - 1] = '\n';
}

// One line of state.range(0) bytes per iteration: the cost per byte is the wait and the read.
void BM_recv_line(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    char sent[LINE_SIZE];
    fill_line(sent, length);
    SocketPair pair = make_socket_pair();
    char line[LINE_SIZE];
    for ([[maybe_unused]] auto _ : state) {
        if (!write_whole(pair.end[0], sent, static_cast<size_t>(length))) {
            state.SkipWithError("socketpair write failed");
            break;
        }
        benchmark::DoNotOptimize(recv_line(plain_source(pair.end[1]), line, LINE_SIZE));
    }
    close_pair(pair);
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_recv_line)->Arg(2)->Arg(20)->Arg(40)->Arg(MAX_LINE_BYTES);

// Reading, parsing and resolving one request line with a dotted-quad host, logging off.
void BM_parse_request_line(benchmark::State& state) {
    static constexpr char REQUEST[] = "GET http://127.0.0.1:8080/index.html HTTP/1.0\r\n";
    constexpr size_t REQUEST_BYTES = sizeof REQUEST - 1;
    SocketPair pair = make_socket_pair();
    ConnectionContext connection;
    for ([[maybe_unused]] auto _ : state) {
        if (!write_whole(pair.end[0], REQUEST, REQUEST_BYTES)) {
            state.SkipWithError("socketpair write failed");
            break;
        }
        begin_context(&connection, {0, pair.end[1], NO_LOG, 0, nullptr, nullptr});
        benchmark::DoNotOptimize(parse_request_line(&connection));
    }
    close_pair(pair);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(REQUEST_BYTES));
}
BENCHMARK(BM_parse_request_line);

// The parser's name lookup on its own, for a dotted quad and for a name from the hosts file.
void BM_resolve_host(benchmark::State& state) {
    const char* name = state.range(0) == 0 ? "127.0.0.1" : "localhost";
    uint32_t address = 0;
    for ([[maybe_unused]] auto _ : state)
        benchmark::DoNotOptimize(resolve_host(name, &address));
    state.SetLabel(name);
}
BENCHMARK(BM_resolve_host)->Arg(0)->Arg(1);

// Relays a body from a socketpair to another; the socket setup is left out of the timing.
void BM_relay_response(benchmark::State& state) {
    static char body[RELAY_BODY_BYTES];
    static char drained[RELAY_BODY_BYTES];
    ConnectionContext connection;
    for ([[maybe_unused]] auto _ : state) {
        state.PauseTiming();
        SocketPair server = make_socket_pair();
        SocketPair client = make_socket_pair();
        bool ready = write_whole(server.end[0], body, sizeof body);
        shutdown(server.end[0], SHUT_WR);
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("socketpair write failed");
            break;
        }
        begin_context(&connection, {0, client.end[1], NO_LOG, 0, nullptr, nullptr});
        connection.server_socket = server.end[1];
        relay_response(&connection);
        state.PauseTiming();
        benchmark::DoNotOptimize(read(client.end[0], drained, sizeof drained));
        close_pair(server);
        close_pair(client);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * RELAY_BODY_BYTES);
}
BENCHMARK(BM_relay_response);

} // namespace

BENCHMARK_MAIN();
