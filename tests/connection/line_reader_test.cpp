// The line reader over a socket pair: where a line ends and what stays in the socket.
#include "connection/line_reader.hpp"

#include "support/capture.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int LINE_SIZE = 80;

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
        int n = recv_line(pair.end[0], buffer, LINE_SIZE);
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

TEST(RecvLine, StopsRightAfterTheLineFeedOrAFullBuffer) {
    std::string b78(78, 'a'), b79(79, 'b'), b100(100, 'c');
    const LineCase cases[] = {
        {"GET / HTTP/1.0\r\nHost: x\r\n", 1, {"GET / HTTP/1.0\r\n"}, "Host: x\r\n"},
        {"\r\nrest", 1, {"\r\n"}, "rest"},
        {"\nrest", 1, {"\n"}, "rest"},
        {b78 + "\nz", 1, {b78 + "\n"}, "z"},
        {b79 + "\nz", 2, {b79, "\n"}, "z"},
        {b100, 1, {b100.substr(0, 79)}, b100.substr(79)},
        {"abc", 2, {"abc", ""}, ""},
        {"", 1, {""}, ""},
        {std::string("ab\0cd\nnext", 10), 1, {"ab"}, "next"},
        {std::string("\0x\n", 3), 1, {""}, ""},
    };
    for (const LineCase& c : cases) {
        Reading reading = read_lines(c.sent, c.calls);
        EXPECT_EQ(reading.lines, c.lines) << c.sent;
        EXPECT_EQ(reading.left, c.left) << c.sent;
    }
}

TEST(RecvLine, ClearsTheWholeBufferFirst) {
    SocketPair pair = make_socket_pair();
    send_bytes(pair.end[1], "ab\n");
    char buffer[LINE_SIZE];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(recv_line(pair.end[0], buffer, LINE_SIZE), 3);
    for (int i = 3; i < LINE_SIZE; ++i)
        EXPECT_EQ(buffer[i], '\0') << i;
    close_pair(pair);
}

TEST(RecvLine, ReturnsWhatCameBeforeAFailedRead) {
    SocketPair pair = make_socket_pair();
    close_pair(pair); // a descriptor that is no longer open: the wait or the read fails
    char buffer[LINE_SIZE];
    EXPECT_EQ(recv_line(pair.end[0], buffer, LINE_SIZE), 0);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(WaitForInput, SeesDataAndTheEndOfTheStream) {
    SocketPair pair = make_socket_pair();
    send_bytes(pair.end[1], "x");
    EXPECT_EQ(wait_for_input(pair.end[0]), 1);
    close(pair.end[1]);
    char byte;
    EXPECT_EQ(read(pair.end[0], &byte, 1), 1);
    EXPECT_EQ(wait_for_input(pair.end[0]), 1);
    close(pair.end[0]);
}

} // namespace
