// The line reader over a socket pair: where a line ends and what stays in the socket.
#include "connection/line_reader.hpp"

#include "platform/limits.hpp"
#include "support/line_source.hpp"
#include "support/socket_pair.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sends the bytes, optionally closes, and reads lines until a call returns 0 or `calls` ran.
struct Reading {
    std::vector<std::string> lines; // the returned text of each call
    std::string left;               // what the socket still held afterwards
};

Reading read_lines(const std::string& sent, size_t calls) {
    SocketPair pair = make_socket_pair();
    send_bytes(pair.end[1], sent);
    close(pair.end[1]);
    Reading reading;
    char buffer[LINE_SIZE];
    for (size_t i = 0; i < calls; ++i) {
        int n = recv_line(plain_source(pair.end[0]), buffer, LINE_SIZE).length;
        EXPECT_EQ(static_cast<size_t>(n), strlen(buffer));
        reading.lines.emplace_back(buffer, static_cast<size_t>(n));
    }
    reading.left = read_to_end(pair.end[0]);
    close(pair.end[0]);
    return reading;
}

struct LineCase {
    std::string sent;
    size_t calls;
    std::vector<std::string> lines;
    std::string left;
};

// The most that one read stores: the buffer less its NUL.
constexpr size_t MOST = LINE_SIZE - 1;

TEST(RecvLine, StopsRightAfterTheLineFeedOrAFullBuffer) {
    std::string filled(MOST - 1, 'a'), full(MOST, 'b'), over(MOST + 21, 'c');
    const LineCase cases[] = {
        {"GET / HTTP/1.0\r\nHost: x\r\n", 1, {"GET / HTTP/1.0\r\n"}, "Host: x\r\n"},
        {"\r\nrest", 1, {"\r\n"}, "rest"},
        {"\nrest", 1, {"\n"}, "rest"},
        {filled + "\nz", 1, {filled + "\n"}, "z"},
        {full + "\nz", 2, {full, "\n"}, "z"},
        {over, 1, {over.substr(0, MOST)}, over.substr(MOST)},
        {"abc", 2, {"abc", ""}, ""},
        {"", 1, {""}, ""},
        {std::string("ab\0cd\nnext", 10), 1, {"ab"}, "next"},
        {std::string("\0x\n", 3), 1, {""}, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.sent);
        Reading reading = read_lines(c.sent, c.calls);
        EXPECT_EQ(reading.lines, c.lines);
        EXPECT_EQ(reading.left, c.left);
    }
}

// The pieces of the text between its bars.
std::vector<std::string> pieces_of(const std::string& text) {
    std::vector<std::string> pieces;
    for (size_t start = 0, bar; start <= text.size(); start = bar + 1) {
        bar = text.find('|', start);
        bar = bar == std::string::npos ? text.size() : bar;
        pieces.push_back(text.substr(start, bar - start));
    }
    return pieces;
}

// Each piece of the sent text (split at its bars) goes out only once the reader has taken
// everything before it, so that every read sees a part of the line only.
TEST(RecvLine, JoinsALineThatArrivesInPieces) {
    std::string full(MOST, 'p');
    const LineCase cases[] = {
        {"GET / HT|TP/1.0|\r|\n", 1, {"GET / HTTP/1.0\r\n"}, ""},
        {full + "|\n|\r\n", 3, {full, "\n", "\r\n"}, ""},
        {"a|b\nc|d\n", 2, {"ab\n", "cd\n"}, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.sent);
        SocketPair pair = make_socket_pair();
        std::thread sender([&] {
            for (const std::string& piece : pieces_of(c.sent)) {
                wait_until_taken(pair.end[0]);
                send_bytes(pair.end[1], piece);
            }
            close(pair.end[1]);
        });
        std::vector<std::string> lines;
        char buffer[LINE_SIZE];
        for (size_t i = 0; i < c.calls; ++i) {
            int n = recv_line(plain_source(pair.end[0]), buffer, LINE_SIZE).length;
            lines.emplace_back(buffer, static_cast<size_t>(n));
        }
        sender.join();
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(read_to_end(pair.end[0]), c.left);
        close(pair.end[0]);
    }
}

// Whether the bytes behind the line had already arrived, read before the sender closes, so that
// the end of the stream is not taken for bytes.
TEST(RecvLine, TellsWhetherBytesBehindTheLineHaveArrived) {
    struct AheadCase {
        std::string sent;
        std::string line;
        bool more_pending;
    };
    const AheadCase cases[] = {
        {"GET / HTTP/1.0\r\nHost: x\r\n", "GET / HTTP/1.0\r\n", true},
        {"Host: x\r\n", "Host: x\r\n", false},
        {"\r\nbody", "\r\n", true},
        {std::string("ab\0cd\nnext", 10), "ab", true},
    };
    for (const AheadCase& c : cases) {
        SCOPED_TRACE(c.sent);
        SocketPair pair = make_socket_pair();
        send_bytes(pair.end[1], c.sent);
        char buffer[LINE_SIZE];
        bool more_pending = !c.more_pending;
        LinePiece piece = recv_line(plain_source(pair.end[0]), buffer, LINE_SIZE);
        int n = piece.length;
        more_pending = piece.more_pending;
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), c.line);
        EXPECT_EQ(more_pending, c.more_pending);
        close_pair(pair);
    }
}

TEST(RecvLine, ClearsTheWholeBufferFirst) {
    SocketPair pair = make_socket_pair();
    send_bytes(pair.end[1], "ab\n");
    char buffer[LINE_SIZE];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(recv_line(plain_source(pair.end[0]), buffer, LINE_SIZE).length, 3);
    for (int i = 3; i < LINE_SIZE; ++i)
        EXPECT_EQ(buffer[i], '\0') << i;
    close_pair(pair);
}

TEST(RecvLine, ReturnsWhatCameBeforeAFailedRead) {
    SocketPair pair = make_socket_pair();
    close_pair(pair); // a descriptor that is no longer open: the wait or the read fails
    char buffer[LINE_SIZE];
    EXPECT_EQ(recv_line(plain_source(pair.end[0]), buffer, LINE_SIZE).length, 0);
    EXPECT_EQ(buffer[0], '\0');
}

// The peek takes nothing and waits for nothing: it copies what has arrived up to the first line
// feed or the room it is given, with zeros behind it where the copy reached.
TEST(PeekLine, CopiesWhatHasArrivedUpToTheLineFeedAndTakesNothing) {
    SocketPair pair = make_socket_pair();
    char buffer[LINE_SIZE];
    EXPECT_EQ(peek_line(pair.end[0], buffer, LINE_SIZE), 0);
    send_bytes(pair.end[1], "abc\r\nHost: h\r\n");
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(peek_line(pair.end[0], buffer, LINE_SIZE), 5);
    EXPECT_EQ(std::string(buffer, 5), "abc\r\n");
    for (int i = 5; i < 14; ++i)
        EXPECT_EQ(buffer[i], '\0') << i;
    EXPECT_EQ(buffer[14], 'x');
    EXPECT_EQ(peek_line(pair.end[0], buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    shutdown(pair.end[1], SHUT_WR);
    EXPECT_EQ(read_to_end(pair.end[0]), "abc\r\nHost: h\r\n");
    EXPECT_EQ(peek_line(pair.end[0], buffer, LINE_SIZE), 0);
    close_pair(pair);
}

// A pipe whose write end is closed: the wake that a stop gives, readable for good.
int closed_wake() {
    int ends[2];
    if (pipe(ends) != 0)
        throw std::runtime_error("pipe");
    close(ends[1]);
    return ends[0];
}

TEST(RecvLine, AWakeEndsTheWaitWithWhatCame) {
    struct WakeCase {
        std::string sent;
        std::string text;
        bool woken;
    };
    // Bytes that are there are taken without a wait, so a whole line goes by the wake.
    const WakeCase cases[] = {
        {"", "", true},
        {"GET http://a/ HT", "GET http://a/ HT", true},
        {"GET / HTTP/1.0\r\nHost", "GET / HTTP/1.0\r\n", false},
        {std::string(MOST + 5, 'a'), std::string(MOST, 'a'), false},
    };
    for (const WakeCase& c : cases) {
        SocketPair pair = make_socket_pair();
        send_bytes(pair.end[1], c.sent);
        int wake = closed_wake();
        char buffer[LINE_SIZE];
        LinePiece piece = recv_line({pair.end[0], -1, wake, INPUT_TIMEOUT_MS}, buffer, LINE_SIZE);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(piece.length)), c.text) << c.sent;
        EXPECT_EQ(piece.woken, c.woken) << c.sent;
        EXPECT_EQ(piece.taken, c.text.empty() ? -1 : static_cast<int>(c.text.size())) << c.sent;
        close(wake);
        close_pair(pair);
    }
}

TEST(RecvLine, AWakeThatComesDuringTheWaitEndsIt) {
    SocketPair pair = make_socket_pair();
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    send_bytes(pair.end[1], "GET ");
    std::thread stop([&] {
        wait_until_taken(pair.end[0]);
        close(wake[1]);
    });
    char buffer[LINE_SIZE];
    LinePiece piece = recv_line({pair.end[0], -1, wake[0], INPUT_TIMEOUT_MS}, buffer, LINE_SIZE);
    stop.join();
    EXPECT_TRUE(piece.woken);
    EXPECT_EQ(std::string(buffer), "GET ");
    close(wake[0]);
    close_pair(pair);
}

TEST(RecvLine, WithoutAWakeItReadsLineByLine) {
    SocketPair pair = make_socket_pair();
    send_bytes(pair.end[1], "GET / HTTP/1.0\r\nHost: x\r\n");
    char buffer[LINE_SIZE];
    LinePiece piece = recv_line({pair.end[0], -1, -1, INPUT_TIMEOUT_MS}, buffer, LINE_SIZE);
    EXPECT_EQ(std::string(buffer), "GET / HTTP/1.0\r\n");
    EXPECT_TRUE(piece.ended_line);
    EXPECT_TRUE(piece.more_pending);
    EXPECT_FALSE(piece.woken);
    close(pair.end[1]);
    piece = recv_line({pair.end[0], -1, -1, INPUT_TIMEOUT_MS}, buffer, LINE_SIZE);
    EXPECT_EQ(std::string(buffer), "Host: x\r\n");
    piece = recv_line({pair.end[0], -1, -1, INPUT_TIMEOUT_MS}, buffer, LINE_SIZE);
    EXPECT_EQ(piece.taken, 0);
    EXPECT_FALSE(piece.woken);
    close(pair.end[0]);
}

// A server that has begun to answer ends the wait for the client's next bytes, and only the
// wait: a line that is there is read whole first.
TEST(RecvLine, AnAnswerOnThePushSocketEndsTheWait) {
    const std::pair<std::string, bool> cases[] = {
        {"", true}, {"Host: x", true}, {"Host: x\r\n", false}};
    for (const auto& [sent, answered] : cases) {
        SocketPair client = make_socket_pair();
        SocketPair server = make_socket_pair();
        send_bytes(client.end[1], sent);
        send_bytes(server.end[1], "HTTP/1.0 431 Too large\r\n");
        char buffer[LINE_SIZE];
        LinePiece piece =
            recv_line({client.end[0], server.end[0], -1, INPUT_TIMEOUT_MS}, buffer, LINE_SIZE);
        EXPECT_EQ(piece.answered, answered) << sent;
        EXPECT_EQ(std::string(buffer), sent) << sent;
        EXPECT_EQ(piece.taken, sent.empty() ? -1 : static_cast<int>(sent.size())) << sent;
        close_pair(client);
        close_pair(server);
    }
}

// The source's own idle limit ends the wait for the next arrival: what came before it is kept,
// and a read that got nothing counts as failed.
TEST(RecvLine, GivesUpAfterTheSourcesIdleLimit) {
    const std::pair<std::string, int> cases[] = {{"", -1}, {"GET /", 5}};
    for (const auto& [sent, taken] : cases) {
        SocketPair pair = make_socket_pair();
        send_bytes(pair.end[1], sent);
        char buffer[LINE_SIZE];
        LinePiece piece = recv_line({pair.end[0], -1, -1, 20}, buffer, LINE_SIZE);
        EXPECT_EQ(piece.taken, taken) << sent;
        EXPECT_EQ(std::string(buffer), sent);
        EXPECT_FALSE(piece.ended_line);
        EXPECT_FALSE(piece.woken);
        close_pair(pair);
    }
}

TEST(WaitForInput, SeesDataAndTheEndOfTheStream) {
    SocketPair pair = make_socket_pair();
    send_bytes(pair.end[1], "x");
    EXPECT_EQ(wait_for_input(plain_source(pair.end[0])), Waited::READABLE);
    close(pair.end[1]);
    char byte;
    EXPECT_EQ(read(pair.end[0], &byte, 1), 1);
    EXPECT_EQ(wait_for_input(plain_source(pair.end[0])), Waited::READABLE);
    close(pair.end[0]);
}

} // namespace
