// The reply's head as the client and the log get it, read in pieces of every size.
#include "connection/header_block.hpp"

#include "platform/limits.hpp"

#include "support/capture.hpp"
#include "support/log_text.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Passed {
    std::string at_client;
    std::string log;
    long long announced;
    long long body_start;
};

// Passes the reply through the reader in pieces of the given size, as reads would bring it,
// and then ends it as a server's end would.
Passed pass_in_pieces(const std::string& reply, size_t piece) {
    Passed passed{};
    passed.log = capture([&](int log_fd) {
        ReplyHead head;
        begin_reply_head(&head);
        std::vector<char> chunk(REPLY_HEAD_ROOM + piece);
        for (size_t at = 0; at < reply.size(); at += piece) {
            size_t n = std::min(piece, reply.size() - at);
            reply.copy(chunk.data() + REPLY_HEAD_ROOM, n, at);
            size_t out = pass_reply_bytes(&head, chunk.data(), REPLY_HEAD_ROOM, n, log_fd);
            passed.at_client.append(chunk.data(), out);
        }
        size_t held = release_reply_head(&head, chunk.data(), log_fd);
        passed.at_client.append(chunk.data(), held);
        passed.announced = head.announced;
        passed.body_start = head.body_start;
    });
    return passed;
}

struct HeadCase {
    std::string reply;
    std::string at_client;
    long long announced;
};

const std::string CLOSE = "Connection: close\r\n";

std::vector<HeadCase> head_cases() {
    std::string blanks(LINE_HEAD_LIMIT, ' ');
    return {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + CLOSE + "\r\nok", 2},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
         "Content-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + CLOSE + "\r\nok", 2},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nok",
         "HTTP/1.0 200 OK\r\n" + CLOSE + "\r\nok", -1},
        {"HTTP/1.0 200 OK\r\n\r\nhello\n", "HTTP/1.0 200 OK\r\n\r\nhello\n", -1},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok", "HTTP/1.1 200 OK\r\n" + CLOSE + "\r\nok",
         -1},
        // Interim heads pass as they came, and the final one is read behind them.
        {"HTTP/1.1 100 Continue\r\nKeep-Alive: 1\r\n\r\nHTTP/1.1 102 P\n\nHTTP/1.1 204 No\r\n\r\n",
         "HTTP/1.1 100 Continue\r\nKeep-Alive: 1\r\n\r\nHTTP/1.1 102 P\n\nHTTP/1.1 204 No\r\n" +
             CLOSE + "\r\n",
         0},
        {"HTTP/1.1 101 Up\r\nConnection: upgrade\r\n\r\nx", "HTTP/1.1 101 Up\r\n" + CLOSE + "\r\nx",
         -1},
        // Line feeds alone, and a cut at every place of a carriage return and line feed.
        {"HTTP/1.1 200 OK\nProxy-Connection: k\n\tmore\nContent-Length:  7 \n\nConnection: x\n",
         "HTTP/1.1 200 OK\nContent-Length:  7 \nConnection: close\n\nConnection: x\n", 7},
        {"HTTP/1.1 200 OK\r\n\rX: y\r\n\r\n", "HTTP/1.1 200 OK\r\n\rX: y\r\n" + CLOSE + "\r\n", -1},
        // Lengths that are not one clear number announce none.
        {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n" + CLOSE + "\r\n", -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n" + CLOSE + "\r\n", -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n" + CLOSE + "\r\n", -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n 4\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n 4\r\n" + CLOSE + "\r\n", -1},
        // Not a head the reader follows: everything from there on passes as it came.
        {"ICY 200 OK\r\nConnection: k\r\n\r\n", "ICY 200 OK\r\nConnection: k\r\n\r\n", -1},
        {"HTTP/1.1 200 OK\r\nKeep-Alive: 1\r\n" + blanks + "x\r\nConnection: k\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + blanks + "x\r\nConnection: k\r\n\r\n", -1},
        // What is held when the server ends goes to the client as it came.
        {"HTTP/1.1 200 OK\r\nKeep-Al", "HTTP/1.1 200 OK\r\nKeep-Al", -1},
        {"HTTP/1.1 200 OK\r\n\r", "HTTP/1.1 200 OK\r\n\r", -1},
    };
}

TEST(ReplyHead, RewritesTheFinalHeadInPiecesOfEverySize) {
    for (const HeadCase& c : head_cases()) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64} * 1024}) {
            SCOPED_TRACE(c.reply.substr(0, 60) + " in pieces of " + std::to_string(piece));
            Passed passed = pass_in_pieces(c.reply, piece);
            EXPECT_EQ(passed.at_client, c.at_client);
            EXPECT_EQ(passed.log, as_logged(c.at_client));
            EXPECT_EQ(passed.announced, c.announced);
        }
    }
}

TEST(ReplyHead, TheBodyBeginsBehindTheHeadAsTheClientGotIt) {
    Passed passed = pass_in_pieces("HTTP/1.1 200 OK\r\nKeep-Alive: 1\r\n\r\nbody", 5);
    EXPECT_EQ(passed.at_client.substr(static_cast<size_t>(passed.body_start)), "body");
}

TEST(ReplyHead, LogsCookieValuesRedacted) {
    const std::string reply = "HTTP/1.1 200 OK\r\nSet-Cookie: a=SECRET\r\n\tb=SECRET\r\n"
                              "SET-COOKIE : c=SECRET\nCookie: shown\r\n\r\n";
    for (size_t piece : {size_t{1}, size_t{4}, size_t{4096}}) {
        SCOPED_TRACE(piece);
        Passed passed = pass_in_pieces(reply, piece);
        EXPECT_EQ(passed.at_client, reply.substr(0, reply.size() - 2) + CLOSE + "\r\n");
        EXPECT_EQ(passed.log, as_logged("HTTP/1.1 200 OK\r\nSet-Cookie: [redacted]\r\n\t[redacted]"
                                        "\r\nSET-COOKIE : [redacted]\nCookie: shown\r\n" +
                                        CLOSE + "\r\n"));
    }
}

// Within 64 KiB the head is read; a head whose blank line comes later passes from there on.
TEST(ReplyHead, AHeadPastItsLimitPassesOnFromThere) {
    std::string filler = "X-F: " + std::string(1000, 'f') + "\r\n";
    std::string lines;
    while (lines.size() < REPLY_HEAD_LIMIT)
        lines += filler;
    std::string reply = "HTTP/1.1 200 OK\r\nKeep-Alive: 1\r\n" + lines + "Keep-Alive: 2\r\n\r\n";
    for (size_t piece : {size_t{333}, size_t{16} * 1024}) {
        Passed passed = pass_in_pieces(reply, piece);
        EXPECT_EQ(passed.at_client, "HTTP/1.1 200 OK\r\n" + lines + "Keep-Alive: 2\r\n\r\n");
        EXPECT_EQ(passed.body_start, -1);
    }
}

} // namespace
