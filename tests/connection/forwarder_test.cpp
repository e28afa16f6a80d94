// A request carried through the forwarder: what the origin, the client and the log receive.
#include "connection/forwarder.hpp"

#include "support/capture.hpp"
#include "support/socket_pair.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs handle_connection against a real TCP origin on loopback, with a socket pair in the client's
// place, and compares the bytes that reach the origin, the client and the log. serve() drives most
// cases: it starts the origin's thread, queues the whole request, serves it on the test's own
// thread, then closes and joins before it collects the results. The refused connection is set up
// by hand, since serve() needs an origin that gets its connection.
const std::string REPLY = "HTTP/1.0 200 OK\r\n\r\nline one\nline two\r\n";

// An origin on 127.0.0.1 for one connection: it answers at once, ends its side, and keeps
// everything the proxy sends until the proxy closes.
struct Origin {
    int listener;
    int port;
    // Written by the thread without a lock, so it may be read only after the join.
    std::string received;
    std::thread thread;
};

// The thread keeps the pointer, so the Origin must stay where it is until the join. Listening
// starts before the thread does, so a connection made before accept runs waits in the queue.
void start_origin(Origin* origin) {
    origin->listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    // The port in local is still 0, so bind takes any free one and getsockname then tells which.
    if (bind(origin->listener, reinterpret_cast<sockaddr*>(&local), size) != 0 ||
        listen(origin->listener, 1) != 0 ||
        getsockname(origin->listener, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        throw std::runtime_error("no origin on 127.0.0.1");
    origin->port = ntohs(local.sin_port);
    origin->thread = std::thread([origin] {
        int conn = accept(origin->listener, nullptr, nullptr);
        send_bytes(conn, REPLY);
        // Ends only the sending direction: the proxy sees the end of the reply while the origin
        // can still read the request to its end.
        shutdown(conn, SHUT_WR);
        origin->received = read_to_end(conn);
        close(conn);
    });
}

struct Outcome {
    int status;
    std::string port; // the origin's
    std::string at_origin;
    std::string at_client;
    // Stays empty unless logging was asked for.
    std::string log;
};

// Sends the request (with %P standing for the origin's port), ends the client's side unless
// told otherwise, and serves it.
Outcome serve(std::string request, bool logging = false) {
    signal(SIGPIPE, SIG_IGN);
    Origin origin;
    start_origin(&origin);
    // Ends because the digits put in never form another %P.
    for (size_t at; (at = request.find("%P")) != std::string::npos;)
        request.replace(at, 2, std::to_string(origin.port));
    SocketPair client = make_socket_pair();
    send_bytes(client.end[1], request);
    // Gives a request without a blank line, such as the POST case, an end of input to stop at.
    // Nothing reads the other end yet, so the request must fit in the socket's buffer.
    shutdown(client.end[1], SHUT_WR);
    Outcome outcome{};
    ConnectionRecord record{inet_addr("127.0.0.1"), client.end[0], -1, 0, 0, nullptr};
    // Shared by both paths: capture passes in a descriptor to log to, and -1 means no log.
    auto run = [&](int log_fd) {
        record.log_fd = log_fd;
        outcome.status = handle_connection(record);
    };
    if (logging)
        outcome.log = capture(run);
    else
        run(-1);
    // With the served end closed, read_to_end on the other end is sure to meet the end of the
    // stream.
    close(client.end[0]);
    outcome.at_client = read_to_end(client.end[1]);
    close(client.end[1]);
    // Returns only after the proxy has connected and closed again; a request that never reaches
    // the origin would leave accept, and this join, waiting for good.
    origin.thread.join();
    close(origin.listener);
    outcome.at_origin = origin.received;
    outcome.port = std::to_string(origin.port);
    return outcome;
}

struct ForwardCase {
    std::string request;
    std::string at_origin;
};

TEST(HandleConnection, SendsOriginFormAndTheHeaderBlockOnly) {
    // 8 characters of name and 71 of value make 79, so only the line feed is left for the next
    // piece.
    std::string piece79 = "X-Long: " + std::string(71, 'v');
    // Without the X there are 78 characters; the CR is the 79th byte and the LF is again left
    // alone.
    std::string piece78 = piece79.substr(1);
    // The first segment ends within the bytes read, so the loop check sees it whole.
    std::string long_path = "/a/" + std::string(90, 'p');
    // Each expected text keeps the line endings that the client used and stops after the blank
    // line, so BODY must not appear. A target without a path gets a slash, and digits before the
    // method are dropped.
    const ForwardCase cases[] = {
        {"GET http://127.0.0.1:%P/ HTTP/1.0\r\n\r\nBODY", "GET / HTTP/1.0\r\n\r\n"},
        {"GET http://127.0.0.1:%P/a/b HTTP/1.0\r\nA: b\r\n\r\nBODY",
         "GET /a/b HTTP/1.0\r\nA: b\r\n\r\n"},
        {"GET /127.0.0.1:%P/x HTTP/1.0\nA: b\n\nBODY", "GET /x HTTP/1.0\nA: b\n\n"},
        {"12GET /127.0.0.1:%P/ HTTP/1.0\n\n", "GET / HTTP/1.0\n\n"},
        {"GET http://127.0.0.1:%P HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"},
        {"GET http://127.0.0.1:%P\r\n\r\n", "GET /\r\n\r\n"},
        {"POST http://127.0.0.1:%P/f HTTP/1.0\r\n", "POST /f HTTP/1.0\r\n"},
        // A line feed that arrives as a piece of its own completes its line, so the next line
        // is the blank one: with a lone LF, and with the CR LF of an 80-byte line split.
        {"GET /127.0.0.1:%P/ HTTP/1.0\n" + piece79 + "\n\r\nMore: x\r\n",
         "GET / HTTP/1.0\n" + piece79 + "\n\r\n"},
        {"GET /127.0.0.1:%P/ HTTP/1.0\r\n" + piece78 + "\r\n\r\nBODY",
         "GET / HTTP/1.0\r\n" + piece78 + "\r\n\r\n"},
        // A request line longer than the buffer reaches the server whole.
        {"GET http://127.0.0.1:%P" + long_path + " HTTP/1.0\r\n\r\nBODY",
         "GET " + long_path + " HTTP/1.0\r\n\r\n"},
    };
    for (const ForwardCase& c : cases) {
        // Names the failing request, since all cases share the same checks.
        SCOPED_TRACE(c.request);
        Outcome outcome = serve(c.request);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.at_origin, c.at_origin);
        EXPECT_EQ(outcome.at_client, REPLY);
    }
}

TEST(HandleConnection, LogsEachItemInOrderWithCredentialsRedacted) {
    Outcome outcome = serve("GET http://127.0.0.1:%P/p HTTP/1.0\r\n"
                            "Cookie: id=secret\r\n"
                            "proxy-authorization: Basic c2VjcmV0\n"
                            "Authorization : kept\r\n"
                            " Cookie:x\r\n"
                            "  folded secret\r\n"
                            "Cookie\t: t\r\n"
                            "Accept: */*\r\n\r\n",
                            true);
    EXPECT_EQ(outcome.status, 200);
    // Redaction touches the log alone; the origin must still get the real value.
    EXPECT_NE(outcome.at_origin.find("Cookie: id=secret\r\n"), std::string::npos);
    // The log turns each LF into CR LF and keeps a CR already there, so a CR LF line ends in two
    // CRs and an LF line in one. Names match in either case and with blanks around them.
    EXPECT_EQ(outcome.log, "GET http://127.0.0.1:" + outcome.port + "/p HTTP/1.0\r\r\n" +
                               "127.0.0.1 => 127.0.0.1:" + outcome.port + "\r\n" +
                               "GET /p HTTP/1.0\r\r\n"
                               "Cookie: [redacted]\r\r\n"
                               "proxy-authorization: [redacted]\r\n"
                               "Authorization : [redacted]\r\r\n"
                               " Cookie: [redacted]\r\r\n"
                               "  [redacted]\r\r\n"
                               "Cookie\t: [redacted]\r\r\n"
                               "Accept: */*\r\r\n\r\r\n"
                               "HTTP/1.0 200 OK\r\r\n\r\r\nline one\r\nline two\r\r\n");
}

TEST(HandleConnection, RedactsFoldedCredentialLines) {
    Outcome outcome = serve("GET http://127.0.0.1:%P/p HTTP/1.0\r\n"
                            "Cookie: session=\r\n"
                            "  SECRET\r\n"
                            "\tMORE\n"
                            "X-Plain: shown\r\n"
                            " also shown\r\n\r\n",
                            true);
    // A folded line keeps its leading blanks and shares the fate of the header above it: redaction
    // runs on through both folds of Cookie and ends at X-Plain, whose own fold is shown.
    EXPECT_NE(outcome.log.find("GET /p HTTP/1.0\r\r\nCookie: [redacted]\r\r\n  [redacted]\r\r\n"
                               "\t[redacted]\r\nX-Plain: shown\r\r\n also shown\r\r\n\r\r\n"),
              std::string::npos)
        << outcome.log;
}

TEST(HandleConnection, RedactsACredentialLineLongerThanOneRead) {
    // With its name and CR LF the line has 167 bytes, which is pieces of 79, 79 and 9.
    std::string value(150, 's');
    Outcome outcome =
        serve("GET /127.0.0.1:%P/ HTTP/1.0\r\nAuthorization: " + value + "\r\n\r\n", true);
    EXPECT_NE(outcome.at_origin.find("Authorization: " + value + "\r\n\r\n"), std::string::npos);
    // Eleven s in a row can come only from the value, so this catches a later piece logged as
    // plain text.
    EXPECT_EQ(outcome.log.find('s' + std::string(10, 's')), std::string::npos);
    // One marker stands for the whole line, however many pieces it took.
    EXPECT_NE(outcome.log.find("GET / HTTP/1.0\r\r\nAuthorization: [redacted]\r\r\n\r\r\nHTTP"),
              std::string::npos);
}

TEST(HandleConnection, RefusedConnectionGets503AndLeavesTwoLogItems) {
    // A bound socket that does not listen refuses every connection.
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&local), size), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&local), &size), 0);
    std::string port = std::to_string(ntohs(local.sin_port));
    SocketPair client = make_socket_pair();
    // The client's side stays open here; the blank line alone ends the request.
    send_bytes(client.end[1], "GET /127.0.0.1:" + port + "/ HTTP/1.0\n\n");
    ConnectionRecord record{inet_addr("127.0.0.1"), client.end[0], -1, 3, 0, nullptr};
    std::string log = capture([&](int log_fd) {
        record.log_fd = log_fd;
        EXPECT_EQ(handle_connection(record), 503);
    });
    close(client.end[0]);
    // Held until the request has been served, so that no other program can listen on the port
    // meanwhile.
    close(closed);
    std::string page = read_to_end(client.end[1]);
    close(client.end[1]);
    EXPECT_EQ(page.substr(0, 34), "HTTP/1.0 503 Service unavailable\r\n");
    EXPECT_NE(page.find("<H1>Proxy error 503</H1>Unable to connect\n</body>"), std::string::npos);
    // Neither the header block nor the error page is logged.
    EXPECT_EQ(log,
              "GET /127.0.0.1:" + port + "/ HTTP/1.0\r\n127.0.0.1 => 127.0.0.1:" + port + "\r\n");
}

} // namespace
