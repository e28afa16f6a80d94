// The request line parser: target forms, ports, paths, refusals and the log's first item.
#include "connection/request_parser.hpp"

#include "connection/line_reader.hpp"
#include "output/error_page.hpp"
#include "support/capture.hpp"
#include "support/log_text.hpp"
#include "support/socket_pair.hpp"

#include <arpa/inet.h>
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
    char line[LINE_SIZE];
    parsed.length = LINE_SIZE;
    parsed.log = capture([&](int log_fd) {
        parsed.status =
            parse_request_line(pair.end[0], log_fd, line, &parsed.length, &parsed.target);
    });
    close(pair.end[0]);
    parsed.page = read_to_end(pair.end[1]);
    close(pair.end[1]);
    return parsed;
}

struct AcceptedCase {
    std::string line;
    int method_end;
    int port;
    int path_start; // -1: the end of the line
    const char* address;
    bool root_path = false; // a "/" goes before the path
};

TEST(ParseRequestLine, FindsHostPortAndPath) {
    const AcceptedCase cases[] = {
        {"GET http://127.0.0.1/path HTTP/1.0\r\n", 4, 80, 20, "127.0.0.1"},
        {"GET HTTP://127.0.0.1:81/ HTTP/1.0\r\n", 4, 81, 23, "127.0.0.1"},
        {"GET /127.0.0.1/x HTTP/1.0\r\n", 4, 80, 14, "127.0.0.1"},
        {"GET http:127.0.0.1/x\n", 4, 80, 18, "127.0.0.1"},
        {"GET http:////127.0.0.1/x\n", 4, 80, 22, "127.0.0.1"},
        {"GET \t  http://localhost/ HTTP/1.0\n", 7, 80, 23, "127.0.0.1"},
        {"GET http://127.0.0.1:70000/ HTTP/1.0\n", 4, 4464, 26, "127.0.0.1"},
        {"GET http://127.0.0.1:-1/ HTTP/1.0\n", 4, 65535, 23, "127.0.0.1"},
        {"GET http://127.0.0.1:81x/ HTTP/1.0\n", 4, 81, 24, "127.0.0.1"},
        {"GET http://127.0.0.1:/ HTTP/1.0\n", 4, 0, 21, "127.0.0.1"},
        {"GET http://127.0.0.1:81 HTTP/1.0\n", 4, 81, 23, "127.0.0.1", true},
        {"GET http://127.0.0.1:81?q=1 HTTP/1.0\n", 4, 81, 23, "127.0.0.1", true},
        {"GET http://127.0.0.1\n", 4, 80, 20, "127.0.0.1", true},
        {"GET http://127.1/ HTTP/1.0\n", 4, 80, 16, "127.0.0.1"},
        {"GET http://0x7f.0.0.2/ HTTP/1.0\n", 4, 80, 21, "127.0.0.2"},
        {"3GET /127.0.0.1/ HTTP/1.0\n", 5, 80, 15, "127.0.0.1"},
        {"GET /255.255.255.255/ HTTP/1.0\n", 4, 80, 20, "255.255.255.255"},
    };
    for (const AcceptedCase& c : cases) {
        Parsed parsed = parse(c.line);
        ASSERT_EQ(parsed.status, 200) << c.line << parsed.page;
        EXPECT_EQ(parsed.length, static_cast<int>(c.line.size())) << c.line;
        EXPECT_EQ(parsed.target.method_end, c.method_end) << c.line;
        EXPECT_EQ(ntohs(parsed.target.server_port), c.port) << c.line;
        EXPECT_EQ(parsed.target.path_start, c.path_start < 0 ? parsed.length : c.path_start)
            << c.line;
        EXPECT_EQ(parsed.target.root_path, c.root_path) << c.line;
        EXPECT_EQ(parsed.target.server_address, inet_addr(c.address)) << c.line;
        EXPECT_EQ(parsed.page, "") << c.line;
        EXPECT_EQ(parsed.log, as_logged(c.line)) << c.line;
    }
}

std::string page_for(int code, const char* message, const char* detail) {
    return capture([&](int fd) { send_error_page(fd, code, message, detail); });
}

struct RefusedCase {
    std::string line;
    int status;
    const char* message;
    std::string detail;
};

TEST(ParseRequestLine, RefusesWithTheMatchingPage) {
    const RefusedCase cases[] = {
        {"", 400, "Bad request", ""},
        {"\r\n", 400, "Bad request", "\r\n"},
        {"GE\n", 400, "Bad request", "GE\n"},
        {"GET ftp://127.0.0.1/ HTTP/1.0\r\n", 503,
         "Unknown service:", "GET ftp://127.0.0.1/ HTTP/1.0\r\n"},
        {"GET https://127.0.0.1/ HTTP/1.0\r\n", 503,
         "Unknown service:", "GET https://127.0.0.1/ HTTP/1.0\r\n"},
        {"CONNECT 127.0.0.1:443 HTTP/1.0\r\n", 503,
         "Unknown service:", "CONNECT 127.0.0.1:443 HTTP/1.0\r\n"},
        {" GET /127.0.0.1/ HTTP/1.0\n", 503, "Unknown service:", " GET /127.0.0.1/ HTTP/1.0\n"},
        {"GET\r\n", 503, "Unknown service:", "GET\r\n"},
        {"GET http\n", 503, "Unknown service:", "GET http\n"},
        {"GET http://nosuch.invalid:81/x HTTP/1.0\n", 404, "Server not found",
         "GET http://nosuch.invalid"},
    };
    for (const RefusedCase& c : cases) {
        Parsed parsed = parse(c.line);
        EXPECT_EQ(parsed.status, c.status) << c.line;
        EXPECT_EQ(parsed.page, page_for(c.status, c.message, c.detail.c_str())) << c.line;
    }
}

TEST(ParseRequestLine, LogsTheLineAsReadWithItsLineFeedsStoredAsCrLf) {
    Parsed parsed = parse("GET ftp://x/ HTTP/1.0\r\n");
    EXPECT_EQ(parsed.log, "GET ftp://x/ HTTP/1.0\r\r\n");
}

TEST(ParseRequestLine, LogsTheUserInformationOfAnAbsoluteUrlRedacted) {
    const std::pair<std::string, std::string> cases[] = {
        {"GET http://user:pw@host/ HTTP/1.0\n", "GET http://[redacted]@host/ HTTP/1.0\r\n"},
        {"GET HTTP://a@b@host:81 HTTP/1.0\n", "GET HTTP://[redacted]@host:81 HTTP/1.0\r\n"},
        {"GET ftp:user:pw@host/\n", "GET ftp:[redacted]@host/\r\n"},
        {"GET http://host/a@b HTTP/1.0\n", "GET http://host/a@b HTTP/1.0\r\n"},
        {"GET /host/user:pw@x HTTP/1.0\n", "GET /host/user:pw@x HTTP/1.0\r\n"},
    };
    for (const auto& [line, logged] : cases)
        EXPECT_EQ(parse(line).log, logged) << line;
}

TEST(ParseRequestLine, ParsesOnlyTheFirst79Bytes) {
    // The host name runs past the 79th byte: only the part that was read is looked up, so the
    // address ends in .0 where the whole name would have ended in .1.
    std::string line = "GET http://127.0.0." + std::string(70, '0') + "1/ HTTP/1.0\n";
    Parsed parsed = parse(line);
    EXPECT_EQ(parsed.status, 200);
    EXPECT_EQ(parsed.length, 79);
    EXPECT_EQ(parsed.target.server_address, inet_addr("127.0.0.0"));
    EXPECT_EQ(parsed.target.path_start, 79);
}

} // namespace
