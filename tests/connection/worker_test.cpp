// A request carried through a worker's steps: what the origin, the client and the log receive.
#include "connection/worker.hpp"

#include "connection/header_field.hpp"
#include "platform/limits.hpp"

#include "support/capture.hpp"
#include "support/error_page_text.hpp"
#include "support/loopback.hpp"
#include "support/socket_pair.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string REPLY = "HTTP/1.0 200 OK\r\n\r\nline one\nline two\r\n";

// An origin on 127.0.0.1 for one connection: once it has what it awaits (or the proxy's end), it
// answers, ends its side, and keeps everything the proxy sends until the proxy closes.
struct Origin {
    int listener;
    int port;
    std::string awaited;
    std::string received;
    std::thread thread;
};

// Reads until the bytes read hold what is awaited or the peer ends; returns them.
std::string read_awaited(int conn, const std::string& awaited) {
    std::string got;
    char chunk[4096];
    while (got.find(awaited) == std::string::npos) {
        ssize_t n = read(conn, chunk, sizeof chunk);
        if (n <= 0)
            break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

void start_origin(Origin* origin) {
    LoopbackSocket listener = bind_loopback(1);
    origin->listener = listener.fd;
    origin->port = listener.port;
    origin->thread = std::thread([origin] {
        int conn = accept(origin->listener, nullptr, nullptr);
        std::string head = read_awaited(conn, origin->awaited);
        send_bytes(conn, REPLY);
        shutdown(conn, SHUT_WR);
        origin->received = head + read_to_end(conn);
        close(conn);
    });
}

struct Served {
    int status;
    std::string port; // the origin's
    std::string at_origin;
    std::string at_client;
    std::string log;
    std::string trace;
};

// The done line's status of the record's request, carried through the steps with a context of
// its own.
int handle(const ConnectionRecord& record) {
    ConnectionContext connection;
    begin_context(&connection, record);
    return static_cast<int>(handle_connection(&connection).status);
}

// Sends the request (with %P standing for the origin's port), ends the client's side, and serves
// it; the origin answers once it has the awaited bytes.
Served serve(std::string request, bool logging = false, const std::string& awaited = "") {
    signal(SIGPIPE, SIG_IGN);
    Origin origin;
    origin.awaited = awaited;
    start_origin(&origin);
    for (size_t at; (at = request.find("%P")) != std::string::npos;)
        request.replace(at, 2, std::to_string(origin.port));
    SocketPair client = make_socket_pair();
    send_bytes(client.end[1], request);
    shutdown(client.end[1], SHUT_WR);
    Served outcome{};
    Settings settings{};
    ConnectionRecord record{inet_addr("127.0.0.1"), client.end[0], -1, 0, &settings, nullptr};
    auto run = [&](int log_fd) {
        record.log_fd = log_fd;
        outcome.status = handle(record);
    };
    outcome.trace = capture([&](int trace_fd) {
        settings.trace_fd = trace_fd;
        if (logging)
            outcome.log = capture(run);
        else
            run(-1);
    });
    close(client.end[0]);
    outcome.at_client = read_to_end(client.end[1]);
    close(client.end[1]);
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

TEST(HandleConnection, SendsOriginFormTheHeaderBlockToldToCloseAndTheBody) {
    // A piece that fills the line buffer, and one a byte shorter.
    const std::string name = "X-Long: ";
    std::string full_piece = name + std::string(LINE_SIZE - 1 - name.size(), 'v');
    std::string shorter_piece = full_piece.substr(1);
    // The first segment ends within the bytes read, so the loop check sees it whole.
    std::string long_path = "/a/" + std::string(LINE_SIZE + 10, 'p');
    const ForwardCase cases[] = {
        {"GET http://127.0.0.1:%P/ HTTP/1.0\r\n\r\nBODY",
         "GET / HTTP/1.0\r\nConnection: close\r\n\r\nBODY"},
        {"GET http://127.0.0.1:%P/a/b HTTP/1.0\r\nA: b\r\n\r\nBODY",
         "GET /a/b HTTP/1.0\r\nA: b\r\nConnection: close\r\n\r\nBODY"},
        {"GET /127.0.0.1:%P/x HTTP/1.0\nA: b\n\nBODY",
         "GET /x HTTP/1.0\nA: b\nConnection: close\n\nBODY"},
        {"12GET /127.0.0.1:%P/ HTTP/1.0\n\n", "GET / HTTP/1.0\nConnection: close\n\n"},
        {"GET http://127.0.0.1:%P HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"},
        {"GET http://127.0.0.1:%P\r\n\r\n", "GET /\r\nConnection: close\r\n\r\n"},
        // A line feed that arrives as a piece of its own completes its line, so the next line
        // is the blank one: with a lone LF, and with the CR LF of a line one byte too long split.
        {"GET /127.0.0.1:%P/ HTTP/1.0\n" + full_piece + "\n\r\nMore: x\r\n",
         "GET / HTTP/1.0\n" + full_piece + "\nConnection: close\r\n\r\nMore: x\r\n"},
        {"GET /127.0.0.1:%P/ HTTP/1.0\r\n" + shorter_piece + "\r\n\r\nBODY",
         "GET / HTTP/1.0\r\n" + shorter_piece + "\r\nConnection: close\r\n\r\nBODY"},
        // Only an empty line ends the block: a line of one byte and its line feed is a header
        // line like any other.
        {"GET /127.0.0.1:%P/ HTTP/1.0\r\nX\nA: b\r\n\r\nBODY",
         "GET / HTTP/1.0\r\nX\nA: b\r\nConnection: close\r\n\r\nBODY"},
        {"GET /127.0.0.1:%P/ HTTP/1.0\n\r\r\nx\r\n:\n\n",
         "GET / HTTP/1.0\n\r\r\nx\r\n:\nConnection: close\n\n"},
        // A request line longer than the buffer reaches the server whole.
        {"GET http://127.0.0.1:%P" + long_path + " HTTP/1.0\r\n\r\nBODY",
         "GET " + long_path + " HTTP/1.0\r\nConnection: close\r\n\r\nBODY"},
    };
    for (const ForwardCase& c : cases) {
        SCOPED_TRACE(c.request);
        Served outcome = serve(c.request, false, c.at_origin);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.at_origin, c.at_origin);
        EXPECT_EQ(outcome.at_client, REPLY);
        EXPECT_EQ(outcome.trace, "[0] 127.0.0.1 => 127.0.0.1:" + outcome.port + "\n");
    }
}

// The lines of the client's own connection stay with the proxy, however they are spelled and
// however long they run; everything else goes on in its order.
TEST(HandleConnection, KeepsTheClientsConnectionLinesFromTheServer) {
    const std::string line = "GET /127.0.0.1:%P/ HTTP/1.0\r\n";
    const std::string origin_form = "GET / HTTP/1.0\r\n";
    const ForwardCase cases[] = {
        {"Host: h\r\nProxy-Connection: Keep-Alive\r\n\r\n", "Host: h\r\nConnection: close\r\n\r\n"},
        {"Host: h\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n",
         "Host: h\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"CONNECTION : x\r\n\tmore\r\nA: b\r\n\r\n", "A: b\r\nConnection: close\r\n\r\n"},
        {"Keep-Alive: 300\r\nX-Connection: y\r\n\r\n",
         "X-Connection: y\r\nConnection: close\r\n\r\n"},
        {"Connection: " + std::string(200, 'c') + "\r\nA: b\r\n\r\n",
         "A: b\r\nConnection: close\r\n\r\n"},
        {std::string(73, ' ') + "Connection: x\r\nA: b\r\n\r\n",
         "A: b\r\nConnection: close\r\n\r\n"},
        // A known name that a blank or a control byte ends is that field, colon or none.
        {"Connection\r\nConnectionless: y\r\nConnection x: y\r\n\r\n",
         "Connectionless: y\r\nConnection: close\r\n\r\n"},
        // A line of one character is read by the same rules: behind it the block goes on and is
        // filtered; a lone blank or tab continues the field before it.
        {"X\nConnection: keep-alive\r\nCookie: s3cret\r\n\r\n",
         "X\nCookie: s3cret\r\nConnection: close\r\n\r\n"},
        {"Connection: a\r\n\t\nA: b\r\n \n\r\n", "A: b\r\n \nConnection: close\r\n\r\n"},
    };
    for (const ForwardCase& c : cases) {
        SCOPED_TRACE(c.request);
        std::string expected = origin_form + c.at_origin;
        Served outcome = serve(line + c.request, false, expected);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.at_origin, expected);
    }
}

// A header block that ends before its blank line lets the server go with what it had and
// answers the client with the 400 page.
TEST(HandleConnection, AnUnfinishedHeaderBlockGets400) {
    const ForwardCase cases[] = {
        {"POST http://127.0.0.1:%P/f HTTP/1.0\r\n", "POST /f HTTP/1.0\r\n"},
        {"GET /127.0.0.1:%P/ HTTP/1.0\r\nHost: h\r\nX: a", "GET / HTTP/1.0\r\nHost: h\r\n"},
        // A NUL in the request line would leave it without its end.
        {"GET /127.0.0.1:%P/x" + std::string(1, '\0') + " HTTP/1.0\r\nHost: h\r\n\r\n", "GET /x"},
        {"GET /127.0.0.1:%P/ HTTP/1.0\r\nX: a" + std::string(1, '\0') + "\r\nCookie: c\r\n\r\n",
         "GET / HTTP/1.0\r\n"},
        {"GET /127.0.0.1:%P/ HTTP/1.0\r\n" + std::string(LINE_HEAD_LIMIT - 2, ' ') +
             "Cookie: y\r\n\r\n",
         "GET / HTTP/1.0\r\n"},
    };
    for (const ForwardCase& c : cases) {
        SCOPED_TRACE(c.request);
        Served outcome = serve(c.request, false, "never");
        EXPECT_EQ(outcome.status, 400);
        EXPECT_EQ(outcome.at_origin, c.at_origin);
        EXPECT_EQ(outcome.at_client, error_page(400, "Bad request", "Bad request"));
    }
}

// A line that could still name a field of interest is held in reads of LINE_SIZE - 1 bytes, the
// last of them in part, while its start fits LINE_HEAD_LIMIT: only a start that may still begin a
// known name there is refused. Blanks up to the limit continue the field before.
TEST(HandleConnection, HoldsTheStartOfALineUpToItsLimit) {
    const int piece = LINE_SIZE - 1;
    const size_t PIECE = piece;
    const int last_colon = LINE_HEAD_LIMIT / piece * piece;
    const std::string name = "Cookie:";
    auto colon_at = [&](int byte, const std::string& rest) {
        return std::string(static_cast<size_t>(byte) - name.size(), ' ') + name + rest;
    };
    const std::string long_value = " " + std::string(100, 'v') + "\r\n";
    const std::pair<std::string, int> cases[] = {
        {colon_at(last_colon, long_value), 200},
        {colon_at(last_colon + 1, long_value), 200},
        {colon_at(LINE_HEAD_LIMIT, long_value), 200},
        {colon_at(LINE_HEAD_LIMIT - 4, " vv\r\n"), 200},
        {std::string(static_cast<size_t>(LINE_HEAD_LIMIT) - 4, ' ') + "Cookie: v\r\n", 400},
        {std::string(static_cast<size_t>(LINE_HEAD_LIMIT) - 1, ' ') + "\n", 200},
        {std::string(static_cast<size_t>(LINE_HEAD_LIMIT), ' ') + "\n", 200},
        {std::string(static_cast<size_t>(LINE_HEAD_LIMIT) + PIECE, ' ') + "x\n", 200},
    };
    for (const auto& [line, status] : cases) {
        SCOPED_TRACE(line.size());
        Served outcome = serve("GET /127.0.0.1:%P/ HTTP/1.0\r\n" + line + "\r\n", false,
                               status == 200 ? "\r\n\r\n" : "never");
        EXPECT_EQ(outcome.status, status);
    }
}

TEST(HandleConnection, LogsEachItemInOrderWithCredentialsRedacted) {
    Served outcome = serve("GET http://127.0.0.1:%P/p HTTP/1.0\r\n"
                           "Cookie: id=secret\r\n"
                           "proxy-authorization: Basic c2VjcmV0\n"
                           " folded\r\n"
                           "Authorization : kept\r\n"
                           " Cookie:x\r\n"
                           "  folded secret\r\n"
                           "Cookie\t: t\r\n"
                           "Accept: */*\r\n\r\n",
                           true);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_NE(outcome.at_origin.find("Cookie: id=secret\r\nAuthorization : kept\r\n"),
              std::string::npos);
    EXPECT_EQ(outcome.log, "GET http://127.0.0.1:" + outcome.port + "/p HTTP/1.0\r\r\n" +
                               "127.0.0.1 => 127.0.0.1:" + outcome.port + "\r\n" +
                               "GET /p HTTP/1.0\r\r\n"
                               "Cookie: [redacted]\r\r\n"
                               "Authorization : [redacted]\r\r\n"
                               " Cookie: [redacted]\r\r\n"
                               "  [redacted]\r\r\n"
                               "Cookie\t: [redacted]\r\r\n"
                               "Accept: */*\r\r\nConnection: close\r\r\n\r\r\n"
                               "HTTP/1.0 200 OK\r\r\n\r\r\nline one\r\nline two\r\r\n");
}

// The log's copy of a block with a line of one character: the lines behind it are filtered and
// redacted as any, and the proxy's own line comes before the real blank line.
TEST(HandleConnection, LogsTheLinesBehindALineOfOneCharacterByTheSameRules) {
    Served outcome = serve("GET /127.0.0.1:%P/ HTTP/1.0\r\n"
                           "X\nConnection: keep-alive\r\nCookie: s3cret\r\n \n\r\n",
                           true);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.at_origin,
              "GET / HTTP/1.0\r\nX\nCookie: s3cret\r\n \nConnection: close\r\n\r\n");
    EXPECT_EQ(outcome.log, "GET /127.0.0.1:" + outcome.port + "/ HTTP/1.0\r\r\n" +
                               "127.0.0.1 => 127.0.0.1:" + outcome.port + "\r\n" +
                               "GET / HTTP/1.0\r\r\nX\r\nCookie: [redacted]\r\r\n [redacted]\r\n"
                               "Connection: close\r\r\n\r\r\n"
                               "HTTP/1.0 200 OK\r\r\n\r\r\nline one\r\nline two\r\r\n");
}

// User information stays out of every copy of the request line in the log: the line as read,
// its origin form, and the rest of a line longer than one read, which the header loop logs.
TEST(HandleConnection, RedactsUserInformationInARequestLineOfAnyLength) {
    const std::string pad(60, 'p');
    const std::string segment(60, 's');
    const std::pair<std::string, std::string> cases[] = {
        {"/h/?next=https://u:pw@x/ HTTP/1.0\r\n", "/h/?next=https://[redacted]@x/ HTTP/1.0\r\r\n"},
        {"/h/?to=http://u:" + pad + "@x/&b=ftp://v:w@y/ HTTP/1.0\r\n",
         "/h/?to=http://[redacted]@x/&b=ftp://[redacted]@y/ HTTP/1.0\r\r\n"},
        {"/h/" + segment + "?a=b&to=ws://u:pw@x/ HTTP/1.0\r\n",
         "/h/" + segment + "?a=b&to=ws://[redacted]@x/ HTTP/1.0\r\r\n"},
    };
    for (const auto& [path, logged] : cases) {
        SCOPED_TRACE(path);
        Served outcome =
            serve("GET /127.0.0.1:%P" + path + "Referer: http://r:pw@z/\r\n\r\n", true, "\r\n\r\n");
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.at_origin, "GET " + path +
                                         "Referer: http://r:pw@z/\r\n"
                                         "Connection: close\r\n\r\n");
        EXPECT_NE(outcome.log.find("\r\nGET " + logged + "Referer: http://[redacted]@z/\r\r\n"),
                  std::string::npos)
            << outcome.log;
        for (const char* secret : {"pw", "ppp", "v:w"})
            EXPECT_EQ(outcome.log.find(secret), std::string::npos) << secret;
    }
}

TEST(HandleConnection, RedactsFoldedCredentialLines) {
    Served outcome = serve("GET http://127.0.0.1:%P/p HTTP/1.0\r\n"
                           "Cookie: session=\r\n"
                           "  SECRET\r\n"
                           "\tMORE\n"
                           "X-Plain: shown\r\n"
                           " also shown\r\n\r\n",
                           true);
    EXPECT_NE(outcome.log.find("GET /p HTTP/1.0\r\r\nCookie: [redacted]\r\r\n  [redacted]\r\r\n"
                               "\t[redacted]\r\nX-Plain: shown\r\r\n also shown\r\r\n"
                               "Connection: close\r\r\n\r\r\n"),
              std::string::npos)
        << outcome.log;
}

TEST(HandleConnection, RedactsACredentialLineLongerThanOneRead) {
    std::string value(150, 's');
    Served outcome =
        serve("GET /127.0.0.1:%P/ HTTP/1.0\r\nAuthorization: " + value + "\r\n\r\n", true);
    EXPECT_NE(outcome.at_origin.find("Authorization: " + value + "\r\nConnection: close\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(outcome.log.find('s' + std::string(10, 's')), std::string::npos);
    EXPECT_NE(outcome.log.find("GET / HTTP/1.0\r\r\nAuthorization: [redacted]\r\r\n"
                               "Connection: close\r\r\n\r\r\nHTTP"),
              std::string::npos);
}

// Blanks before a credential's name or its colon, in any number, do not let its value into the
// log, also where the name or the colon comes only in a later read.
TEST(HandleConnection, RedactsCredentialNamesBehindManyBlanks) {
    for (size_t blanks : {size_t{62}, size_t{72}, size_t{73}, LINE_SIZE - size_t{1},
                          size_t{LINE_SIZE}, size_t{200}}) {
        SCOPED_TRACE(blanks);
        std::string pad(blanks, ' ');
        Served outcome = serve("GET /127.0.0.1:%P/ HTTP/1.0\r\n" + pad +
                                   "Cookie: SECRET\r\nCookie" + pad + ": SECRET\r\nA: b\r\n\r\n",
                               true);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_NE(outcome.at_origin.find(pad + "Cookie: SECRET\r\nCookie" + pad + ": SECRET\r\n"),
                  std::string::npos);
        EXPECT_NE(outcome.log.find("GET / HTTP/1.0\r\r\n" + pad + "Cookie: [redacted]\r\r\nCookie" +
                                   pad + ": [redacted]\r\r\nA: b\r\r\n"),
                  std::string::npos)
            << outcome.log;
    }
}

// Both directions go to the log as they pass: the header block as the server got it, the
// body, then the reply.
TEST(HandleConnection, LogsTheBlockAsTheServerGotItAndTheBody) {
    Served outcome = serve("GET /127.0.0.1:%P/ HTTP/1.0\r\nConnection: keep-alive\r\n"
                           "Content-Length: 4\r\n\r\nBODY",
                           true, "BODY");
    EXPECT_EQ(outcome.log, "GET /127.0.0.1:" + outcome.port + "/ HTTP/1.0\r\r\n" +
                               "127.0.0.1 => 127.0.0.1:" + outcome.port + "\r\n" +
                               "GET / HTTP/1.0\r\r\nContent-Length: 4\r\r\n"
                               "Connection: close\r\r\n\r\r\nBODY"
                               "HTTP/1.0 200 OK\r\r\n\r\r\nline one\r\nline two\r\r\n");
}

TEST(HandleConnection, RefusedConnectionGets503AndLeavesTwoLogItems) {
    // A bound socket that does not listen refuses every connection.
    LoopbackSocket closed = bind_loopback(0);
    std::string port = std::to_string(closed.port);
    SocketPair client = make_socket_pair();
    send_bytes(client.end[1], "GET /127.0.0.1:" + port + "/ HTTP/1.0\n\n");
    Settings settings{};
    ConnectionRecord record{inet_addr("127.0.0.1"), client.end[0], -1, 3, &settings, nullptr};
    std::string log;
    std::string trace = capture([&](int trace_fd) {
        settings.trace_fd = trace_fd;
        log = capture([&](int log_fd) {
            record.log_fd = log_fd;
            EXPECT_EQ(handle(record), 503);
        });
    });
    close(client.end[0]);
    close(closed.fd);
    std::string page = read_to_end(client.end[1]);
    close(client.end[1]);
    EXPECT_EQ(page, error_page(503, "Service unavailable", "Unable to connect"));
    EXPECT_EQ(log,
              "GET /127.0.0.1:" + port + "/ HTTP/1.0\r\n127.0.0.1 => 127.0.0.1:" + port + "\r\n");
    EXPECT_EQ(trace, "[3] 127.0.0.1 => 127.0.0.1:" + port + "\n");
}

} // namespace
