// The request line parsed from a client: the target found, the refusals, the log's first item.
#include "connection/request_line.hpp"
#include "connection/request_target.hpp"

#include "connection/context.hpp"
#include "connection/line_reader.hpp"
#include "support/capture.hpp"
#include "support/error_page_text.hpp"
#include "support/log_text.hpp"
#include "support/socket_pair.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

struct Parsed {
    int status;
    int length;
    RequestTarget target;
    std::string page; // what the client received
    std::string log;
};

Parsed parse(const std::string& sent) {
    SocketPair pair = make_socket_pair();
    send_bytes(pair.end[1], sent);
    shutdown(pair.end[1], SHUT_WR);
    Parsed parsed{};
    parsed.log = capture([&](int log_fd) {
        ConnectionContext connection;
        begin_context(&connection, {0, pair.end[0], log_fd, 0, nullptr, nullptr});
        Outcome outcome = parse_request_line(&connection);
        parsed.status = outcome.over ? answer_refusal(pair.end[0], outcome) : 200;
        parsed.length = connection.length;
        parsed.target = connection.target;
    });
    close(pair.end[0]);
    parsed.page = read_to_end(pair.end[1]);
    close(pair.end[1]);
    return parsed;
}

struct AcceptedCase {
    std::string line;
    const char* address;
    int method_end;
    int port;
    int path_start;         // -1: the end of the line
    bool root_path = false; // a "/" goes before the path
};

TEST(ParseRequestLine, FindsHostPortAndPath) {
    const AcceptedCase cases[] = {
        {"GET http://127.0.0.1/path HTTP/1.0\r\n", "127.0.0.1", 4, 80, 20},
        {"GET HTTP://127.0.0.1:81/ HTTP/1.0\r\n", "127.0.0.1", 4, 81, 23},
        {"GET /127.0.0.1/x HTTP/1.0\r\n", "127.0.0.1", 4, 80, 14},
        {"GET http:127.0.0.1/x\n", "127.0.0.1", 4, 80, 18},
        {"GET http:////127.0.0.1/x\n", "127.0.0.1", 4, 80, 22},
        {"GET \t  http://localhost/ HTTP/1.0\n", "127.0.0.1", 7, 80, 23},
        // Names come from the tests' fixed table, without regard to case.
        {"GET http://WWW.Example.Test:81/ HTTP/1.0\n", "127.0.0.3", 4, 81, 30},
        {"GET http://127.0.0.1:70000/ HTTP/1.0\n", "127.0.0.1", 4, 4464, 26},
        {"GET http://127.0.0.1:-1/ HTTP/1.0\n", "127.0.0.1", 4, 65535, 23},
        {"GET http://127.0.0.1:81x/ HTTP/1.0\n", "127.0.0.1", 4, 81, 24},
        {"GET http://127.0.0.1:/ HTTP/1.0\n", "127.0.0.1", 4, 0, 21},
        {"GET http://127.0.0.1:81 HTTP/1.0\n", "127.0.0.1", 4, 81, 23, true},
        {"GET http://127.0.0.1:81?q=1 HTTP/1.0\n", "127.0.0.1", 4, 81, 23, true},
        {"GET http://127.0.0.1\n", "127.0.0.1", 4, 80, 20, true},
        {"GET http://127.1/ HTTP/1.0\n", "127.0.0.1", 4, 80, 16},
        {"GET http://0x7f.0.0.2/ HTTP/1.0\n", "127.0.0.2", 4, 80, 21},
        {"3GET /127.0.0.1/ HTTP/1.0\n", "127.0.0.1", 5, 80, 15},
        {"GET /255.255.255.255/ HTTP/1.0\n", "255.255.255.255", 4, 80, 20},
    };
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed parsed = parse(c.line);
        ASSERT_EQ(parsed.status, 200) << parsed.page;
        EXPECT_EQ(parsed.length, static_cast<int>(c.line.size()));
        EXPECT_EQ(parsed.target.method_end, c.method_end);
        EXPECT_EQ(parsed.target.port, c.port);
        EXPECT_EQ(parsed.target.path_start, c.path_start < 0 ? parsed.length : c.path_start);
        EXPECT_EQ(parsed.target.root_path, c.root_path);
        EXPECT_EQ(parsed.target.server_address, inet_addr(c.address));
        EXPECT_EQ(parsed.page, "");
        EXPECT_EQ(parsed.log, as_logged(c.line));
    }
}

struct RefusedCase {
    std::string line;
    int status;
    std::string page;
};

TEST(ParseRequestLine, RefusesWithTheMatchingPage) {
    const RefusedCase cases[] = {
        {"", 400, error_page(400, "Bad request", "Bad request: ")},
        {"\r\n", 400, error_page(400, "Bad request", "Bad request: \r\n")},
        {"GE\n", 400, error_page(400, "Bad request", "Bad request: GE\n")},
        {"GET ftp://127.0.0.1/ HTTP/1.0\r\n", 503,
         error_page(503, "Service unavailable",
                    "Unknown service:: GET ftp://127.0.0.1/ HTTP/1.0\r\n")},
        {"GET https://127.0.0.1/ HTTP/1.0\r\n", 503,
         error_page(503, "Service unavailable",
                    "Unknown service:: "
                    "GET https://127.0.0.1/ HTTP/1.0\r\n")},
        {"CONNECT 127.0.0.1:443 HTTP/1.0\r\n", 503,
         error_page(503, "Service unavailable",
                    "Unknown service:: "
                    "CONNECT 127.0.0.1:443 HTTP/1.0\r\n")},
        {" GET /127.0.0.1/ HTTP/1.0\n", 503,
         error_page(503, "Service unavailable", "Unknown service::  GET /127.0.0.1/ HTTP/1.0\n")},
        {"GET\r\n", 503, error_page(503, "Service unavailable", "Unknown service:: GET\r\n")},
        {"GET http\n", 503, error_page(503, "Service unavailable", "Unknown service:: GET http\n")},
        // A 404 shows the line cut behind the host name, with its markup as references.
        {"GET http://nosuch.invalid:81/x HTTP/1.0\n", 404,
         error_page(404, "Not found", "Server not found: GET http://nosuch.invalid")},
        {"GET http://nosuch.invalid?x=1 HTTP/1.0\n", 404,
         error_page(404, "Not found", "Server not found: GET http://nosuch.invalid")},
        {"GET /a<b>&\"c\".invalid HTTP/1.0\r\n", 404,
         error_page(404, "Not found",
                    "Server not found: "
                    "GET /a&lt;b&gt;&amp;&quot;c&quot;.invalid")},
        // User information, whatever stands before the '@', is neither looked up nor shown:
        // the line is cut where the authority begins.
        {"GET http://127.0.0.1:21002@127.0.0.2:21003/ HTTP/1.0\r\n", 404,
         error_page(404, "Not found", "Server not found: GET http://")},
        {"GET http://a@host/ HTTP/1.0\r\n", 404,
         error_page(404, "Not found", "Server not found: GET http://")},
        {"GET HTTP:////u:pw@127.0.0.1:81 HTTP/1.0\n", 404,
         error_page(404, "Not found", "Server not found: GET HTTP:////")},
        {"GET /127.0.0.1:81@127.0.0.1/x HTTP/1.0\n", 404,
         error_page(404, "Not found", "Server not found: GET /")},
        {"GET http://@127.0.0.1/ HTTP/1.0\n", 404,
         error_page(404, "Not found", "Server not found: GET http://")},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed parsed = parse(c.line);
        EXPECT_EQ(parsed.status, c.status);
        EXPECT_EQ(parsed.page, c.page);
    }
}

TEST(ParseRequestLine, LogsTheLineAsReadWithItsLineFeedsStoredAsCrLf) {
    Parsed parsed = parse("GET ftp://x/ HTTP/1.0\r\n");
    EXPECT_EQ(parsed.log, "GET ftp://x/ HTTP/1.0\r\r\n");
}

TEST(ParseRequestLine, LogsTheUserInformationOfTheTargetRedacted) {
    const std::pair<std::string, std::string> cases[] = {
        {"GET http://user:pw@host/ HTTP/1.0\n", "GET http://[redacted]@host/ HTTP/1.0\r\n"},
        {"GET HTTP://a@b@host:81 HTTP/1.0\n", "GET HTTP://[redacted]@host:81 HTTP/1.0\r\n"},
        {"GET ftp:user:pw@host/\n", "GET ftp:[redacted]@host/\r\n"},
        {"GET http://host/a@b HTTP/1.0\n", "GET http://host/a@b HTTP/1.0\r\n"},
        {"GET /user:pw@host/x HTTP/1.0\n", "GET /[redacted]@host/x HTTP/1.0\r\n"},
        {"GET ///user:pw@host:81 HTTP/1.0\n", "GET ///[redacted]@host:81 HTTP/1.0\r\n"},
        {"GET /host/user:pw@x HTTP/1.0\n", "GET /host/user:pw@x HTTP/1.0\r\n"},
        {"GET http://host:81@host:82/ HTTP/1.0\n", "GET http://[redacted]@host:82/ HTTP/1.0\r\n"},
        {"GET http://host?q=a@b HTTP/1.0\n", "GET http://host?q=a@b HTTP/1.0\r\n"},
        // Every "http:" in the line, wherever it stands: behind a blank before the method, in
        // the method's place, or in the query.
        {" GET http://u:PASSWORD@host/ HTTP/1.0\n", " GET http://[redacted]@host/ HTTP/1.0\r\n"},
        {"http://u:pw@host/ HTTP/1.0\n", "http://[redacted]@host/ HTTP/1.0\r\n"},
        {"GET /host/?to=HTTP://u:pw@x/&b=http:v@y HTTP/1.0\n",
         "GET /host/?to=HTTP://[redacted]@x/&b=http:[redacted]@y HTTP/1.0\r\n"},
        {"GET /u:pw@host/http://v:pw@x\n", "GET /[redacted]@host/http://[redacted]@x\r\n"},
        // The stream ended behind the authority: it is whole, and has no '@'.
        {"GET http://user:pw", "GET http://user:pw"},
    };
    for (const auto& [line, logged] : cases)
        EXPECT_EQ(parse(line).log, logged) << line;
}

// When the bytes read end inside the authority, an '@' may still follow in the rest of the
// line, so all of the authority that was read is left out.
// The request is refused: with 404 when the '@' lies within the bytes read, and as a bad request
// when they end before it.
TEST(ParseRequestLine, LeavesOutAnAuthorityThatRunsPastTheBytesRead) {
    for (size_t length : {61, 62, 63, 79, 80, 200}) {
        std::string password(length, 'p');
        const std::pair<std::string, std::string> cases[] = {
            {"GET http://user:" + password + "@127.0.0.1/ HTTP/1.0\r\n", "GET http://"},
            {"GET /user:" + password + "@127.0.0.1/ HTTP/1.0\r\n", "GET /"},
            {"GET http://" + password + "@127.0.0.1/ HTTP/1.0\r\n", "GET http://"},
            {" GET http://" + password + "@127.0.0.1/ HTTP/1.0\r\n", " GET http://"},
        };
        for (const auto& [line, head] : cases) {
            SCOPED_TRACE(line);
            Parsed parsed = parse(line);
            bool at_sign_read = line.find('@') < static_cast<size_t>(LINE_SIZE - 1);
            int refused = head[0] == ' ' ? 503 : at_sign_read ? 404 : 400;
            EXPECT_EQ(parsed.status, refused);
            EXPECT_EQ(parsed.log, head + "[redacted]");
        }
    }
    // Shorter, the authority ends within the line, and only the user information goes.
    Parsed parsed = parse("GET http://user:" + std::string(20, 'p') + "@127.0.0.1/ HTTP/1.0\r\n");
    EXPECT_EQ(parsed.log, "GET http://[redacted]@127.0.0.1/ HTTP/1.0\r\r\n");
}

// The rest of a longer line is not read here; a host name or port that reaches the end of the
// bytes read could go on there, and would send the request to another server.
TEST(ParseRequestLine, RefusesATargetWhoseHostOrPortRunsPastTheBytesRead) {
    // 127.0.0.1 in two parts, its last one in octal and as long as wanted.
    auto local = [](size_t length) { return "127.0." + std::string(length - 7, '0') + "1"; };
    const std::string cut[] = {
        "GET http://" + local(68) + "/ HTTP/1.0\n",
        "GET http://127.0.0.1:" + std::string(58, '0') + "31801/ HTTP/1.0\n",
        "GET http://127.0.0.1:81" + std::string(60, 'x') + "/ HTTP/1.0\n",
        "GET http:" + std::string(80, '/') + "127.0.0.1/\n",
        "GET /" + local(74) + "/x HTTP/1.0\n",
    };
    for (const std::string& line : cut) {
        SCOPED_TRACE(line);
        Parsed parsed = parse(line);
        EXPECT_EQ(parsed.status, 400);
        EXPECT_EQ(parsed.length, LINE_SIZE - 1);
        EXPECT_EQ(parsed.page,
                  error_page(400, "Bad request", "Bad request: " + line.substr(0, LINE_SIZE - 1)));
    }
    // Ended by the last byte read, or by the end of the stream, host and port are whole.
    Parsed host = parse("GET http://" + local(67) + "/ HTTP/1.0\n");
    EXPECT_EQ(host.status, 200);
    EXPECT_EQ(host.target.server_address, inet_addr("127.0.0.1"));
    EXPECT_EQ(host.target.path_start, LINE_SIZE - 2);
    Parsed port = parse("GET http://127.0.0.1:" + std::string(55, '0') + "81/ HTTP/1.0\n");
    EXPECT_EQ(port.status, 200);
    EXPECT_EQ(port.target.port, 81);
    Parsed ended = parse("GET http://127.0.0.1:81");
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(ended.target.port, 81);
}

} // namespace
