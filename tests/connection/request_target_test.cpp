// The request target read from the line's bytes alone: forms, slashes, ports, paths, where the
// authority ends, and lines that go on past the read.
#include "connection/request_target.hpp"

#include "platform/limits.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace {

constexpr int PIECE = LINE_SIZE - 1;

struct Read {
    TargetReading reading;
    RequestTarget target;
    std::string host;
};

// The line as a read leaves it: its first PIECE bytes with zeros behind, going on when they fill
// the buffer without a line feed.
Read read_line(const std::string& sent) {
    char line[LINE_SIZE] = {};
    int n = static_cast<int>(std::min(sent.size(), static_cast<size_t>(PIECE)));
    memcpy(line, sent.data(), static_cast<size_t>(n));
    Read read{};
    read.reading = read_target(line, n, line_goes_on(line, n, LINE_SIZE), &read.target);
    if (read.reading == TargetReading::found)
        read.host.assign(line + read.target.host_start,
                         static_cast<size_t>(read.target.host_end - read.target.host_start));
    return read;
}

// The line's target, found with the host and port expected.
Read expect_found(const std::string& line, const std::string& host, int port) {
    Read read = read_line(line);
    EXPECT_EQ(read.reading, TargetReading::found);
    EXPECT_EQ(read.host, host);
    EXPECT_EQ(read.target.port, port);
    return read;
}

struct FoundCase {
    std::string line;
    std::string host;
    bool names_port;
    int port;
    int path_start;
    bool root_path = false;
};

TEST(ReadTarget, FindsHostPortAndPathInEitherForm) {
    const FoundCase cases[] = {
        {"GET http://h/p HTTP/1.0\r\n", "h", false, 80, 12},
        {"GET hTtP:h:81/p\n", "h", true, 81, 13},
        {"GET /h/p HTTP/1.0\n", "h", false, 80, 6},
        {"GET ///h:81/p\n", "h", true, 81, 11},
        {"GET http:////h/p\n", "h", false, 80, 14},
        // The port as atoi reads it, keeping the low 16 bits.
        {"GET /h:+81/ HTTP/1.0\n", "h", true, 81, 10},
        {"GET /h:-65455/ HTTP/1.0\n", "h", true, 81, 13},
        {"GET /h:00081/ HTTP/1.0\n", "h", true, 81, 12},
        {"GET /h:65617/ HTTP/1.0\n", "h", true, 81, 12},
        // Only within the authority, which a blank behind the colon ends: no port text.
        {"GET /h: 81/ HTTP/1.0\n", "h", true, 0, 7, true},
        {"GET /h:/ HTTP/1.0\n", "h", true, 0, 7},
        {"GET /h:x/ HTTP/1.0\n", "h", true, 0, 8},
        {"GET http://h:81 HTTP/1.0\n", "h", true, 81, 15, true},
        {"GET http://h:81?q HTTP/1.0\n", "h", true, 81, 15, true},
        // A line that the client ended without a line feed is whole.
        {"GET http://h:81", "h", true, 81, 15, true},
        // Ended by the last byte read, host and port are whole.
        {"GET /" + std::string(73, 'h') + "/", std::string(73, 'h'), false, 80, 78},
    };
    for (const FoundCase& c : cases) {
        SCOPED_TRACE(c.line);
        Read read = expect_found(c.line, c.host, c.port);
        EXPECT_EQ(read.target.method_end, 4);
        EXPECT_EQ(read.target.names_port, c.names_port);
        EXPECT_EQ(read.target.path_start, c.path_start);
        EXPECT_EQ(read.target.root_path, c.root_path);
    }
}

TEST(ReadTarget, RefusesShortLinesOtherSchemesAndTargetsCutByTheRead) {
    const std::pair<std::string, TargetReading> cases[] = {
        {"GE\n", TargetReading::too_short},
        {"GET https://h/ HTTP/1.0\n", TargetReading::unknown_service},
        {"GET h:80 HTTP/1.0\n", TargetReading::unknown_service},
        {"GET /" + std::string(80, 'h'), TargetReading::runs_past_read},
        {"GET /" + std::string(80, '/') + "h/", TargetReading::runs_past_read},
        {"GET /h:" + std::string(80, '8'), TargetReading::runs_past_read},
        {"GET /h:81" + std::string(80, 'x'), TargetReading::runs_past_read},
        {"GET /h:81/" + std::string(80, 'p'), TargetReading::found},
        // An '@' that the read does not reach may still follow.
        {"GET http://user:" + std::string(80, 'p') + "@h/", TargetReading::runs_past_read},
    };
    for (const auto& [line, reading] : cases)
        EXPECT_EQ(read_line(line).reading, reading) << line;
}

// An '@' anywhere in the authority makes what stands before it user information, also a host
// and port; the authority ends at the first '/', '?', '#' or white space. host_start is where
// the authority begins.
TEST(ReadTarget, TakesAnAtSignInTheAuthorityForUserInformation) {
    const std::pair<std::string, int> user_information[] = {
        {"GET http://127.0.0.1:21002@127.0.0.2:21003/ HTTP/1.0\r\n", 11},
        {"GET http://a@h/ HTTP/1.0\n", 11},
        {"GET http://u:p@h:81 HTTP/1.0\n", 11},
        {"GET http://@h/\n", 11},
        {"GET HTTP:a@b@h\n", 9},
        {"GET ///a@h/x HTTP/1.0\n", 7},
        {"GET /h:81@h:82/x HTTP/1.0\n", 5},
        // Seen within the read, the '@' counts also where the authority runs on past it.
        {"GET http://user:" + std::string(62, 'p') + "@" + std::string(20, 'h'), 11},
    };
    for (const auto& [line, host_start] : user_information) {
        SCOPED_TRACE(line);
        Read read = read_line(line);
        EXPECT_EQ(read.reading, TargetReading::user_information);
        EXPECT_EQ(read.target.host_start, host_start);
    }
    const FoundCase beyond_the_authority[] = {
        {"GET http://h/a@b HTTP/1.0\n", "h", false, 80, 12},
        {"GET /h/u:p@x HTTP/1.0\n", "h", false, 80, 6},
        {"GET http://h:81?a@b HTTP/1.0\n", "h", true, 81, 15, true},
        {"GET http://h:81#a@b/ HTTP/1.0\n", "h", true, 81, 20, true},
    };
    for (const FoundCase& c : beyond_the_authority) {
        SCOPED_TRACE(c.line);
        Read read = expect_found(c.line, c.host, c.port);
        EXPECT_EQ(read.target.path_start, c.path_start);
        EXPECT_EQ(read.target.root_path, c.root_path);
    }
}

struct AuthorityCase {
    std::string line;
    std::string host;
    int port;
    std::string at_server; // the request line as its server gets it
};

// Host and port end with the authority, at its first '/', '?', '#' or white space; a query right
// behind it goes on behind a "/", a fragment right behind it is dropped, and one behind a query
// or a path goes on with them.
TEST(ReadTarget, EndsTheAuthorityWhereTheUrlSays) {
    const AuthorityCase cases[] = {
        {"GET http://h:81?next=/admin HTTP/1.0\r\n", "h", 81, "GET /?next=/admin HTTP/1.0\r\n"},
        {"GET /h:81?next=/admin HTTP/1.0\r\n", "h", 81, "GET /?next=/admin HTTP/1.0\r\n"},
        {"GET http://h?q=1 HTTP/1.0\r\n", "h", 80, "GET /?q=1 HTTP/1.0\r\n"},
        {"GET /h?q=1 HTTP/1.0\r\n", "h", 80, "GET /?q=1 HTTP/1.0\r\n"},
        {"GET http://h:81#top/x HTTP/1.0\r\n", "h", 81, "GET / HTTP/1.0\r\n"},
        {"GET http://h#x HTTP/1.0\r\n", "h", 80, "GET / HTTP/1.0\r\n"},
        {"GET /h:81#x HTTP/1.0\r\n", "h", 81, "GET / HTTP/1.0\r\n"},
        {"GET http://h:81?a#b/c HTTP/1.0\r\n", "h", 81, "GET /?a#b/c HTTP/1.0\r\n"},
        {"GET http://h:81/x#f/y HTTP/1.0\r\n", "h", 81, "GET /x#f/y HTTP/1.0\r\n"},
        {"GET http://h:81?q=1 HTTP/1.0\r\n", "h", 81, "GET /?q=1 HTTP/1.0\r\n"},
        {"GET http://h:81/x HTTP/1.0\r\n", "h", 81, "GET /x HTTP/1.0\r\n"},
        {"GET http://h:81#frag HTTP/1.0\r\n", "h", 81, "GET / HTTP/1.0\r\n"},
        {"GET http://h:81#frag", "h", 81, "GET /"},
        // A colon in a query or a fragment names no port.
        {"GET http://h?x:81/ HTTP/1.0\r\n", "h", 80, "GET /?x:81/ HTTP/1.0\r\n"},
        {"GET http://h#x:81/ HTTP/1.0\r\n", "h", 80, "GET / HTTP/1.0\r\n"},
        // The port as atoi reads it, within the authority: blanks behind the colon end the
        // authority with no port text, and what follows the number in it is dropped.
        {"GET http://h: 22102/ HTTP/1.0\r\n", "h", 0, "GET / 22102/ HTTP/1.0\r\n"},
        {"GET http://h:\t81/ HTTP/1.0\r\n", "h", 0, "GET /\t81/ HTTP/1.0\r\n"},
        {"GET http://h:/ HTTP/1.0\r\n", "h", 0, "GET / HTTP/1.0\r\n"},
        {"GET http://h:?q HTTP/1.0\r\n", "h", 0, "GET /?q HTTP/1.0\r\n"},
        {"GET http://h:81x?q HTTP/1.0\r\n", "h", 81, "GET /?q HTTP/1.0\r\n"},
        {"GET http://h:-65455#f HTTP/1.0\r\n", "h", 81, "GET / HTTP/1.0\r\n"},
    };
    for (const AuthorityCase& c : cases) {
        SCOPED_TRACE(c.line);
        Read read = expect_found(c.line, c.host, c.port);
        TextBuilder origin{};
        append_origin_form(&origin, c.line.c_str(), static_cast<int>(c.line.size()), read.target);
        EXPECT_EQ(std::string(origin.bytes, origin.used), c.at_server);
    }
}

// A fragment right behind the authority is dropped up to its end, which must lie within the
// bytes read; a query or a path that runs on past them goes on as it comes.
TEST(ReadTarget, RefusesAFragmentBehindTheAuthorityThatRunsPastTheBytesRead) {
    const std::pair<std::string, TargetReading> cases[] = {
        {"GET http://h:81#" + std::string(80, 'f'), TargetReading::runs_past_read},
        {"GET http://h#" + std::string(80, 'f'), TargetReading::runs_past_read},
        {"GET /h#" + std::string(80, 'f'), TargetReading::runs_past_read},
        {"GET http://h:81#" + std::string(62, 'f') + " HTTP/1.0", TargetReading::found},
        {"GET http://h:81?" + std::string(80, 'q'), TargetReading::found},
        {"GET http://h:81?#" + std::string(80, 'f'), TargetReading::found},
        {"GET http://h:81/x#" + std::string(80, 'f'), TargetReading::found},
    };
    for (const auto& [line, reading] : cases)
        EXPECT_EQ(read_line(line).reading, reading) << line;
}

TEST(EndOfAuthority, StopsAtASlashAQueryAFragmentOrWhiteSpace) {
    const std::string line = "u@h:1/p u@h?q u@h#f u@h\tx u@h";
    const int n = static_cast<int>(line.size());
    EXPECT_EQ(end_of_authority(line.c_str(), 0, n), 5);
    EXPECT_EQ(end_of_authority(line.c_str(), 8, n), 11);
    EXPECT_EQ(end_of_authority(line.c_str(), 14, n), 17);
    EXPECT_EQ(end_of_authority(line.c_str(), 20, n), 23);
    EXPECT_EQ(end_of_authority(line.c_str(), 26, n), n);
}

TEST(LineGoesOn, OnlyAFullReadWithoutALineFeed) {
    const std::string full(PIECE, 'x');
    EXPECT_TRUE(line_goes_on(full.c_str(), PIECE, LINE_SIZE));
    EXPECT_FALSE(line_goes_on((full.substr(1) + "\n").c_str(), PIECE, LINE_SIZE));
    EXPECT_FALSE(line_goes_on(full.c_str(), PIECE - 1, LINE_SIZE));
    EXPECT_FALSE(line_goes_on("", 0, LINE_SIZE));
}

TEST(MethodStart, LeavesOutWhatPrecedesTheFirstLetter) {
    EXPECT_EQ(method_start("GET /h/ HTTP/1.0", 4), 0);
    EXPECT_EQ(method_start("12GET /h/ HTTP/1.0", 6), 2);
    EXPECT_EQ(method_start("1 /h/", 2), 2);
}

} // namespace
