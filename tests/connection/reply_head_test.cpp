// The reply's head as the client and the log get it, read in pieces of every size.
#include "connection/reply_head.hpp"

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
        // Not a head the reader follows: everything passes as it came.
        {"ICY 200 OK\r\nConnection: k\r\n\r\n", "ICY 200 OK\r\nConnection: k\r\n\r\n", -1},
        // A line of blanks up to the limit continues the field before: the head is read on.
        {"HTTP/1.1 200 OK\r\nKeep-Alive: 1\r\n" + blanks + "x\r\nConnection: k\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + CLOSE + "\r\n", -1},
        {"HTTP/1.1 200 OK\r\nA: 1\r\n" + blanks + "x\r\nConnection: k\r\n\r\n",
         "HTTP/1.1 200 OK\r\nA: 1\r\n" + blanks + "x\r\n" + CLOSE + "\r\n", -1},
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

// A head however long, and line starts that reach the limit, fed whole and in pieces: one
// outcome for every split. The connection lines are left out, the close line goes before the
// blank line, and every cookie's value stays out of the log.
struct LongCase {
    std::string name;
    std::string reply;
    std::string at_client;
    std::string logged; // as written, before the log's CR LF translation
};

const std::string STATUS = "HTTP/1.1 200 OK\r\n";
const std::string KEEP = "Connection: keep-alive\r\n";

// Filler lines that bring the text to exactly size bytes.
std::string filled_to(std::string text, size_t size) {
    const std::string filler = "X-F: " + std::string(100, 'f') + "\r\n";
    while (text.size() + filler.size() + 10 <= size)
        text += filler;
    return text + "X-G: " + std::string(size - text.size() - 7, 'g') + "\r\n";
}

std::vector<LongCase> long_cases() {
    const std::string tail = KEEP + "Set-Cookie: a=SECRET\r\n\r\n";
    std::string head = filled_to(STATUS + KEEP, 64 * 1024 + 1 - tail.size()) + tail;
    std::string shown = head;
    shown.erase(STATUS.size(), KEEP.size());
    shown.erase(shown.size() - tail.size());
    std::string cookies = STATUS;
    std::string cookies_logged = STATUS;
    for (int i = 0; cookies.size() < 200 * 1024; ++i) {
        cookies += "Set-Cookie: c" + std::to_string(i) + "=SECRET" + std::string(40, 'x') + "\r\n";
        cookies_logged += "Set-Cookie: [redacted]\r\n";
    }
    const std::string blanks(2048, ' ');
    const std::string held(LINE_HEAD_LIMIT, ' ');
    const std::string before(1020, ' ');
    return {
        {"64 KiB + 1", head + "body", shown + "Set-Cookie: a=SECRET\r\n" + CLOSE + "\r\nbody",
         shown + "Set-Cookie: [redacted]\r\n" + CLOSE + "\r\nbody"},
        {"200 KiB of cookies", cookies + KEEP + "\r\n", cookies + CLOSE + "\r\n",
         cookies_logged + CLOSE + "\r\n"},
        // Blanks alone up to the limit: a continuation of the field before.
        {"2 KiB of blanks",
         STATUS + "Set-Cookie: a=SECRET\r\n" + blanks + "b=SECRET\r\n" + KEEP + "X: y\r\n" +
             blanks + "z\r\n\r\n",
         STATUS + "Set-Cookie: a=SECRET\r\n" + blanks + "b=SECRET\r\nX: y\r\n" + blanks + "z\r\n" +
             CLOSE + "\r\n",
         STATUS + "Set-Cookie: [redacted]\r\n" + held + "[redacted]\r\nX: y\r\n" + blanks +
             "z\r\n" + CLOSE + "\r\n"},
        // The limit comes inside the name: the line continues the field before, as a client that
        // reads it as a folded line takes it.
        {"1,020 blanks before Set-Cookie",
         STATUS + "X: y\r\n" + before + "Set-Cookie: v\r\nSet-Cookie: a=SECRET\r\n" + before +
             "Set-Cookie: v\r\n" + KEEP + "\r\n",
         STATUS + "X: y\r\n" + before + "Set-Cookie: v\r\nSet-Cookie: a=SECRET\r\n" + before +
             "Set-Cookie: v\r\n" + CLOSE + "\r\n",
         STATUS + "X: y\r\n" + before + "Set-Cookie: v\r\nSet-Cookie: [redacted]\r\n" + before +
             "[redacted]\r\n" + CLOSE + "\r\n"},
        {"1,000 blanks before Set-Cookie",
         STATUS + "X: y\r\n" + std::string(1000, ' ') + "Set-Cookie: SECRET\r\n" + KEEP + "\r\n",
         STATUS + "X: y\r\n" + std::string(1000, ' ') + "Set-Cookie: SECRET\r\n" + CLOSE + "\r\n",
         STATUS + "X: y\r\n" + std::string(1000, ' ') + "Set-Cookie: [redacted]\r\n" + CLOSE +
             "\r\n"},
    };
}

TEST(ReplyHead, ReadsAHeadOfAnyLengthAlikeInPiecesOfEverySize) {
    for (const LongCase& c : long_cases()) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.reply.size()}) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
            Passed passed = pass_in_pieces(c.reply, piece);
            EXPECT_EQ(passed.at_client, c.at_client);
            EXPECT_EQ(passed.log, as_logged(c.logged));
            EXPECT_GE(passed.body_start, 0);
        }
    }
}

// The name rules of the reply's side: a known name ends at a blank, a control byte, a colon or
// the line's end, and its colon is looked for behind blanks and control bytes within the limit.
TEST(ReplyHead, ReadsANameAsAReaderThatTrimsBlanksDoes) {
    const std::string far(1100, ' ');
    const HeadCase cases[] = {
        {STATUS + "Connection x: y\r\nConnection\r\nKEEP-ALIVE\t\x0b: 1\r\n\r\n",
         STATUS + CLOSE + "\r\n", -1},
        {STATUS + "  Connection: k\r\nContent-Length : 3\r\n\r\n",
         STATUS + "Content-Length : 3\r\n" + CLOSE + "\r\n", 3},
        // Anything but blanks between a length's name and its colon: no length.
        {STATUS + "Content-Length\x0b: 3\r\n\r\n",
         STATUS + "Content-Length\x0b: 3\r\n" + CLOSE + "\r\n", -1},
        {STATUS + "Content-Length x: 3\r\n\r\n",
         STATUS + "Content-Length x: 3\r\n" + CLOSE + "\r\n", -1},
        {STATUS + "Content-Length" + far + ": 3\r\n\r\n",
         STATUS + "Content-Length" + far + ": 3\r\n" + CLOSE + "\r\n", -1},
    };
    for (const HeadCase& c : cases) {
        for (size_t piece : {size_t{1}, size_t{3}, c.reply.size()}) {
            SCOPED_TRACE(c.reply.substr(0, 60) + " in pieces of " + std::to_string(piece));
            Passed passed = pass_in_pieces(c.reply, piece);
            EXPECT_EQ(passed.at_client, c.at_client);
            EXPECT_EQ(passed.announced, c.announced);
        }
    }
}

TEST(ReplyHead, LogsACookieValueWhereverItsNameEnds) {
    const std::string far(1100, ' ');
    const std::pair<std::string, std::string> cases[] = {
        {"Set-Cookie" + far + ": SECRET\r\n", "Set-Cookie: [redacted]\r\n"},
        {"Set-Cookie\x0b: SECRET\r\n", "Set-Cookie\x0b: [redacted]\r\n"},
        {"set-cookie x: SECRET\n", "set-cookie: [redacted]\n"},
        {"Set-Cookie\r\n", "Set-Cookie: [redacted]\r\n"},
        {"  Set-Cookie \t: SECRET\r\n", "  Set-Cookie \t: [redacted]\r\n"},
        {"Set-Cookiex: shown\r\n", "Set-Cookiex: shown\r\n"},
    };
    for (const auto& [line, logged] : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(line.substr(0, 20) + " in pieces of " + std::to_string(piece));
            Passed passed = pass_in_pieces(STATUS + line + "\r\n", piece);
            EXPECT_EQ(passed.at_client, STATUS + line + CLOSE + "\r\n");
            EXPECT_EQ(passed.log, as_logged(STATUS + logged + CLOSE + "\r\n"));
        }
    }
}

// User information in any field's value, of every scheme, stays out of the log for every split;
// the client gets the head as it came, and the body is logged as it came.
TEST(ReplyHead, LogsAURLsUserInformationRedacted) {
    const std::string reply = STATUS +
                              "Location: https://u:SECRET@h/x\r\nLink: <ftp://SECRET@f/>\r\n"
                              "Refresh: 0; url=http:SECRET@h\r\n\r\nhttp://u:body@h/";
    const std::string logged = STATUS +
                               "Location: https://[redacted]@h/x\r\nLink: "
                               "<ftp://[redacted]@f/>\r\nRefresh: 0; url=http:[redacted]@h\r\n" +
                               CLOSE + "\r\nhttp://u:body@h/";
    for (size_t piece = 1; piece <= reply.size(); ++piece) {
        SCOPED_TRACE(piece);
        Passed passed = pass_in_pieces(reply, piece);
        EXPECT_EQ(passed.at_client,
                  reply.substr(0, reply.size() - 18) + CLOSE + "\r\n" + "http://u:body@h/");
        EXPECT_EQ(passed.log, as_logged(logged));
    }
}

} // namespace
