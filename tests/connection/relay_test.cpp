// The two-way relay over loopback TCP connections: what the client gets, how the relay ended, and
// how the client's connection is to be closed.
#include "connection/relay.hpp"

#include "connection/context.hpp"
#include "connection/worker.hpp"

#include "support/capture.hpp"
#include "support/log_text.hpp"
#include "support/loopback.hpp"
#include "support/socket_pair.hpp"

#include "platform/limits.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A case that waits out a limit shortens that one alone; every other limit is the proxy's own, so
// that a thread that a busy machine keeps waiting cannot run into one.
constexpr long SHORT_LIMIT_MS = 300;
constexpr RelayLimits PROXY_LIMITS = {RELAY_IDLE_LIMIT_MS, CLIENT_STALL_LIMIT_MS};
constexpr RelayLimits SHORT_IDLE = {SHORT_LIMIT_MS, CLIENT_STALL_LIMIT_MS};
constexpr RelayLimits SHORT_STALL = {RELAY_IDLE_LIMIT_MS, SHORT_LIMIT_MS};
const std::string MIB_BODY = [] {
    std::string body(size_t{1024} * 1024, 'b');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 23);
    return body;
}();

// A connected TCP pair on 127.0.0.1: [0] the proxy's end, [1] the peer's.
SocketPair tcp_pair() {
    LoopbackSocket listener = bind_loopback(1);
    SocketPair pair{};
    pair.end[1] = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(pair.end[1], reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error("connect");
    pair.end[0] = accept(listener.fd, nullptr, nullptr);
    close(listener.fd);
    return pair;
}

void reset_close(int fd) {
    linger abrupt = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    close(fd);
}

// What a peer got until the other end closed: the bytes, and whether the end was a reset.
struct Received {
    std::string bytes;
    bool reset;
};

Received receive_all(int fd) {
    Received got{"", false};
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            got.bytes.append(chunk, static_cast<size_t>(n));
            continue;
        }
        got.reset = n < 0 && errno == ECONNRESET;
        return got;
    }
}

// The relay of a connection whose server and client sockets are the given ends, with its log and
// the relay's limits.
Outcome relay_between(int server, int client, int log_fd, RelayLimits limits,
                      bool drop_request = false) {
    ConnectionContext connection;
    begin_context(&connection, {0, client, log_fd, 0, nullptr, nullptr});
    connection.server_socket = server;
    connection.limits.relay = limits;
    connection.drop_request = drop_request;
    return relay_response(&connection);
}

// Closes the client's end as the worker closes it after the relay, with the proxy's limits.
void close_as_told(int client, ClientClose how) {
    ConnectionContext connection;
    begin_context(&connection, {0, client, -1, 0, nullptr, nullptr});
    close_client(connection, how);
}

struct RelayRun {
    Outcome outcome;
    Received client;
    std::string at_server;
    std::string log;
    double seconds;
};

// How a run differs from the plain one: a client that stalls until the relay is over, the limits,
// and a relay that starts only once the server's first bytes are there, so that a late start of
// the server's thread cannot pass for silence.
struct RunShape {
    bool stall = false;
    RelayLimits limits = PROXY_LIMITS;
    bool server_first = false;
    bool drop_request = false; // the client's side goes nowhere, as after an early answer
};

// Waits until the socket has input, for as long as an event may take.
void wait_readable(int fd) {
    pollfd wanted = {fd, POLLIN, 0};
    poll(&wanted, 1, 10 * 1000);
}

// The server's part gets its end of the connection and closes it itself; the client sends the
// body, then reads until the proxy closes.
RelayRun run_relay(const std::function<void(int)>& server, const std::string& body = "",
                   bool logging = false, RunShape shape = {}) {
    signal(SIGPIPE, SIG_IGN);
    SocketPair to_server = tcp_pair();
    SocketPair to_client = tcp_pair();
    RelayRun run{};
    std::atomic<bool> over{false};
    std::thread origin([&] { server(to_server.end[1]); });
    std::thread client([&] {
        send_bytes(to_client.end[1], body);
        while (shape.stall && !over)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        run.client = receive_all(to_client.end[1]);
        // A client closes once the proxy has ended its stream, which ends a lingering close.
        close(to_client.end[1]);
    });
    if (shape.server_first)
        wait_readable(to_server.end[0]);
    auto started = std::chrono::steady_clock::now();
    auto relay = [&](int log_fd) {
        run.outcome = relay_between(to_server.end[0], to_client.end[0], log_fd, shape.limits,
                                    shape.drop_request);
    };
    if (logging)
        run.log = capture(relay);
    else
        relay(-1);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    over = true;
    close(to_server.end[0]);
    close_as_told(to_client.end[0], run.outcome.close);
    origin.join();
    client.join();
    return run;
}

// Waits until the peer's system has taken all that was sent on the socket, for as long as an event
// may take.
void wait_until_taken(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int queued = 0;
    while (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::function<void(int)> answer(const std::string& reply, bool reset) {
    return [reply, reset](int fd) {
        send_bytes(fd, reply);
        if (reset) {
            // Only once the proxy has it all: the reset would throw away what is still queued.
            shutdown(fd, SHUT_RD);
            wait_until_taken(fd);
            reset_close(fd);
        } else {
            close(fd);
        }
    };
}

const std::string HEAD = "HTTP/1.1 200 OK\r\nKeep-Alive: 5\r\nContent-Length: 4\r\n\r\n";
const std::string HEAD_AT_CLIENT =
    "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n";
const std::string NO_LENGTH = "HTTP/1.1 200 OK\r\n\r\n";
const std::string NO_LENGTH_AT_CLIENT = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

struct EndCase {
    const char* name;
    std::function<void(int)> server;
    int status;
    ClientClose close;
    std::string at_client;
};

TEST(RelayResponse, HowTheServersEndDecidesTheOutcome) {
    const EndCase cases[] = {
        {"ends after its reply", answer(HEAD + "body", false), 200, ClientClose::CLOSE,
         HEAD_AT_CLIENT + "body"},
        {"ends without a byte", answer("", false), 502, ClientClose::CLOSE, ""},
        {"resets without a byte", answer("", true), 502, ClientClose::CLOSE, ""},
        {"resets before its length", answer(HEAD + "bo", true), 502, ClientClose::RESET,
         HEAD_AT_CLIENT + "bo"},
        {"resets after its length", answer(HEAD + "body", true), 200, ClientClose::CLOSE,
         HEAD_AT_CLIENT + "body"},
        {"resets a reply without a length", answer(NO_LENGTH + "body", true), 502,
         ClientClose::RESET, NO_LENGTH_AT_CLIENT + "body"},
        {"ends a reply without a length", answer(NO_LENGTH + "body", false), 200,
         ClientClose::CLOSE, NO_LENGTH_AT_CLIENT + "body"},
        {"ends in the middle of a line's start", answer("HTTP/1.1 200 OK\r\nKeep-Al", false), 200,
         ClientClose::CLOSE, "HTTP/1.1 200 OK\r\nKeep-Al"},
        {"resets in the middle of a line's start", answer("HTTP/1.1 200 OK\r\nKeep-Al", true), 502,
         ClientClose::RESET, "HTTP/1.1 200 OK\r\nKeep-Al"},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRun run = run_relay(c.server);
        EXPECT_TRUE(run.outcome.over);
        EXPECT_EQ(static_cast<int>(run.outcome.status), c.status);
        EXPECT_EQ(run.outcome.message, nullptr); // no page: the bytes at the client are the reply
        EXPECT_EQ(run.outcome.close, c.close);
        EXPECT_EQ(run.client.bytes, c.at_client);
        EXPECT_EQ(run.client.reset, c.close == ClientClose::RESET);
    }
}

// A server that answered before the request had all gone to it gets nothing more: the client's
// rest is read and let go, kept out of the log too, and the client's close lingers.
TEST(RelayResponse, ARequestDroppedGoesNowhereWhileTheReplyIsRelayed) {
    std::string at_server;
    auto answer_then_read = [&at_server](int fd) {
        send_bytes(fd, HEAD + "body");
        shutdown(fd, SHUT_WR);
        at_server = receive_all(fd).bytes;
        close(fd);
    };
    RelayRun run =
        run_relay(answer_then_read, "Cookie: secret\r\n\r\n", true, {.drop_request = true});
    EXPECT_EQ(run.outcome.status, Status::OK);
    EXPECT_EQ(run.outcome.close, ClientClose::LINGER);
    EXPECT_EQ(run.client.bytes, HEAD_AT_CLIENT + "body");
    EXPECT_FALSE(run.client.reset);
    EXPECT_EQ(at_server, "");
    EXPECT_EQ(run.log, as_logged(HEAD_AT_CLIENT + "body"));
}

// Silence ends the relay at the idle limit: 504, and a reply that had begun is reset.
TEST(RelayResponse, SilenceEndsTheRelayAtTheIdleLimit) {
    auto hold = [](const std::string& first) {
        return [first](int fd) {
            send_bytes(fd, first);
            receive_all(fd);
            close(fd);
        };
    };
    RelayRun silent = run_relay(hold(""), "", false, {false, SHORT_IDLE});
    EXPECT_EQ(silent.outcome.status, Status::GATEWAY_TIMEOUT);
    EXPECT_STREQ(silent.outcome.message, "No answer from server"); // no reply began: the page
    EXPECT_EQ(silent.outcome.close, ClientClose::CLOSE);
    EXPECT_GE(silent.seconds, 0.29);
    RelayRun stalled = run_relay(hold("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart"), "",
                                 false, {false, SHORT_IDLE, true});
    EXPECT_EQ(stalled.outcome.status, Status::GATEWAY_TIMEOUT);
    EXPECT_EQ(stalled.outcome.message, nullptr); // a reply began: no page
    EXPECT_EQ(stalled.outcome.close, ClientClose::RESET);
    EXPECT_EQ(stalled.client.bytes,
              "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\npart");
    EXPECT_TRUE(stalled.client.reset);
    // What the head still holds goes out before the reset.
    RelayRun held =
        run_relay(hold("HTTP/1.1 200 OK\r\nCont"), "", false, {false, SHORT_IDLE, true});
    EXPECT_EQ(held.outcome.status, Status::GATEWAY_TIMEOUT);
    EXPECT_EQ(held.client.bytes, "HTTP/1.1 200 OK\r\nCont");
    EXPECT_TRUE(held.client.reset);
}

// A client that takes nothing of the reply is given up at its limit, with today's 200.
TEST(RelayResponse, AStalledClientIsGivenUp) {
    RelayRun run = run_relay(
        [](int fd) {
            std::string big = NO_LENGTH + std::string(size_t{16} * 1024 * 1024, 'x');
            write_whole(fd, big.data(), big.size());
            close(fd);
        },
        "", false, {true, SHORT_STALL});
    EXPECT_EQ(run.outcome.status, Status::OK);
    EXPECT_EQ(run.outcome.close, ClientClose::CLOSE);
    EXPECT_LT(run.seconds, 5.0);
}

TEST(RelayResponse, AClientThatResetsEndsTheRelayAtOnce) {
    signal(SIGPIPE, SIG_IGN);
    SocketPair to_server = tcp_pair();
    SocketPair to_client = tcp_pair();
    reset_close(to_client.end[1]);
    Outcome outcome =
        relay_between(to_server.end[0], to_client.end[0], -1, RelayLimits{10000, 10000});
    EXPECT_EQ(outcome.status, Status::OK);
    EXPECT_EQ(outcome.message, nullptr);
    close_as_told(to_client.end[0], outcome.close);
    close_pair(to_server);
}

// Bodies larger than a chunk, both ways, go through byte for byte: through a pipe without a
// log, copied (and logged as the client got it) with one.
TEST(RelayResponse, BigBodiesBothWaysWithAndWithoutALog) {
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: " +
                             std::to_string(MIB_BODY.size()) + "\r\n\r\n";
    const std::string at_client =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(MIB_BODY.size()) +
        "\r\nConnection: close\r\n\r\n" + MIB_BODY;
    for (bool logging : {false, true}) {
        SCOPED_TRACE(logging);
        std::string at_server;
        RelayRun run = run_relay(
            [&](int fd) {
                char chunk[65536];
                while (at_server.size() < MIB_BODY.size()) {
                    ssize_t n = read(fd, chunk, sizeof chunk);
                    if (n <= 0)
                        break;
                    at_server.append(chunk, static_cast<size_t>(n));
                }
                send_bytes(fd, head + MIB_BODY);
                close(fd);
            },
            MIB_BODY, logging);
        EXPECT_EQ(run.outcome.status, Status::OK);
        EXPECT_TRUE(at_server == MIB_BODY);
        EXPECT_TRUE(run.client.bytes == at_client);
        EXPECT_FALSE(run.client.reset);
        if (logging) {
            EXPECT_TRUE(run.log == as_logged(MIB_BODY + at_client));
        }
        // The client had sent a body and not ended its stream: it may still be sending.
        EXPECT_EQ(run.outcome.close, ClientClose::LINGER);
    }
}

} // namespace
