// The header loop on its own: what the server and the log get of a header block, read piece by
// piece from the client behind a request line.
#include "connection/header_block.hpp"

#include "connection/context.hpp"

#include "platform/limits.hpp"

#include "support/capture.hpp"
#include "support/log_text.hpp"
#include "support/socket_pair.hpp"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string REQUEST_LINE = "GET / HTTP/1.0\r\n";
constexpr int PIECE = LINE_SIZE - 1;

// How the block ended, as the worker goes on from it: the request goes on (the server gets
// nothing more of it when dropped), or the page that refuses it.
constexpr char GOES_ON[] = "goes on";
constexpr char DROPPED[] = "goes on, the rest dropped";
constexpr char CUT[] = "400 Bad request";
constexpr char SILENT[] = "504 No answer from server";

std::string ending(const Outcome& outcome, const ConnectionContext& connection) {
    if (!outcome.over)
        return connection.drop_request ? DROPPED : GOES_ON;
    return std::to_string(static_cast<int>(outcome.status)) + " " + outcome.message;
}

struct Forwarded {
    std::string end;
    std::string at_server;
    std::string log;
};

// The loop as the worker runs it: the request line (as read, complete) in the buffer, the
// client's block behind it in the socket and the client's stream ended.
Forwarded forward(const std::string& block, bool server_gone = false) {
    signal(SIGPIPE, SIG_IGN);
    SocketPair client = make_socket_pair();
    SocketPair server = make_socket_pair();
    send_bytes(client.end[1], block);
    shutdown(client.end[1], SHUT_WR);
    if (server_gone)
        close(server.end[1]);
    Forwarded forwarded{};
    forwarded.log = capture([&](int log_fd) {
        ConnectionContext connection;
        begin_context(&connection, {0, client.end[0], log_fd, 0, nullptr, nullptr});
        connection.server_socket = server.end[0];
        memcpy(connection.line, REQUEST_LINE.data(), REQUEST_LINE.size() + 1);
        connection.length = static_cast<int>(REQUEST_LINE.size());
        forwarded.end = ending(forward_header_block(&connection), connection);
    });
    close(server.end[0]);
    if (!server_gone) {
        forwarded.at_server = read_to_end(server.end[1]);
        close(server.end[1]);
    }
    close_pair(client);
    return forwarded;
}

struct BlockCase {
    std::string sent;
    std::string at_server;
    std::string logged; // as written, before the log's CR LF translation
};

void expect_forwarded(const BlockCase& c) {
    SCOPED_TRACE(c.sent);
    Forwarded forwarded = forward(c.sent);
    EXPECT_EQ(forwarded.end, GOES_ON);
    EXPECT_EQ(forwarded.at_server, c.at_server);
    EXPECT_EQ(forwarded.log, as_logged(c.logged));
}

// A line's start is held while it could still name a field of interest, across pieces too, and
// then goes on, or not, by the kind it turned out to have.
TEST(ForwardHeaderBlock, HoldsALinesStartUntilItsKindIsKnown) {
    const std::string blanks(150, ' ');
    const std::string long_name = "X-" + std::string(120, 'n') + ": v\r\n";
    const BlockCase cases[] = {
        {blanks + "Cookie: s\r\n\r\n", blanks + "Cookie: s\r\nConnection: close\r\n\r\n",
         blanks + "Cookie: [redacted]\r\nConnection: close\r\n\r\n"},
        {blanks + "Keep-Alive: 5\r\nA: b\r\n\r\n", "A: b\r\nConnection: close\r\n\r\n",
         "A: b\r\nConnection: close\r\n\r\n"},
        {blanks + "Cookiex: s\r\n\r\n", blanks + "Cookiex: s\r\nConnection: close\r\n\r\n",
         blanks + "Cookiex: s\r\nConnection: close\r\n\r\n"},
        {"Authorization \t: s\r\n\r\n", "Authorization \t: s\r\nConnection: close\r\n\r\n",
         "Authorization \t: [redacted]\r\nConnection: close\r\n\r\n"},
        // A name that no field of interest begins with is passed on as it comes.
        {long_name + "\r\n", long_name + "Connection: close\r\n\r\n",
         long_name + "Connection: close\r\n\r\n"},
        // A name of interest that the line ends without a colon is that field all the same.
        {"Cookie\r\n\r\n", "Cookie\r\nConnection: close\r\n\r\n",
         "Cookie: [redacted]\r\nConnection: close\r\n\r\n"},
    };
    for (const BlockCase& c : cases)
        expect_forwarded(c);
}

// A start still undecided at the limit (blanks and what may begin a known name) ends the block;
// the server has what came before that line.
TEST(ForwardHeaderBlock, EndsTheBlockWhereALinesStartOutgrowsItsLimit) {
    const std::string cases[] = {
        std::string(static_cast<size_t>(LINE_HEAD_LIMIT) - 4, ' ') + "Cookie: s\r\n\r\n",
        std::string(static_cast<size_t>(LINE_HEAD_LIMIT) - 1, ' ') + "P\r\n\r\n",
    };
    for (const std::string& line : cases) {
        SCOPED_TRACE(line.size());
        Forwarded forwarded = forward("A: b\r\n" + line);
        EXPECT_EQ(forwarded.end, CUT);
        EXPECT_EQ(forwarded.at_server, "A: b\r\n");
        EXPECT_EQ(forwarded.log, as_logged("A: b\r\n"));
    }
    Forwarded within =
        forward(std::string(static_cast<size_t>(LINE_HEAD_LIMIT) - 1, ' ') + "\n\r\n");
    EXPECT_EQ(within.end, GOES_ON);
}

// Blanks that reach the limit make a continuation, which takes the kind of the field before it;
// a known name that a blank or control byte ends is that field, its colon looked for within the
// limit; proxy credentials and the lines that continue them go no further than the proxy.
TEST(ForwardHeaderBlock, ReadsANameAsAReaderThatTrimsBlanksDoes) {
    const std::string limit(static_cast<size_t>(LINE_HEAD_LIMIT), ' ');
    const std::string far(1100, ' ');
    // The colon as the last byte of the held start.
    const std::string at_limit = far.substr(0, static_cast<size_t>(LINE_HEAD_LIMIT) - 7);
    const std::string close = "Connection: close\r\n\r\n";
    const BlockCase cases[] = {
        {"A: b\r\n" + limit + "\n\r\n", "A: b\r\n" + limit + "\n" + close,
         "A: b\r\n" + limit + "\n" + close},
        {"Cookie: a\r\n" + far + "Cookie: s\r\n\r\n",
         "Cookie: a\r\n" + far + "Cookie: s\r\n" + close,
         "Cookie: [redacted]\r\n" + limit + "[redacted]\r\n" + close},
        {"  Cookie: x\r\n\r\n", "  Cookie: x\r\n" + close, "  Cookie: [redacted]\r\n" + close},
        {"Authorization\x0b: Basic s\r\n\r\n", "Authorization\x0b: Basic s\r\n" + close,
         "Authorization\x0b: [redacted]\r\n" + close},
        {"Cookie x: s\r\nCookie\x01\x7f \t: s\r\n\r\n",
         "Cookie x: s\r\nCookie\x01\x7f \t: s\r\n" + close,
         "Cookie: [redacted]\r\nCookie\x01\x7f \t: [redacted]\r\n" + close},
        {"Cookie" + far + ": s\r\n\r\n", "Cookie" + far + ": s\r\n" + close,
         "Cookie: [redacted]\r\n" + close},
        {"Cookie" + at_limit + ": s\r\n\r\n", "Cookie" + at_limit + ": s\r\n" + close,
         "Cookie" + at_limit + ": [redacted]\r\n" + close},
        {"Connection x: y\r\nKeep-Alive\r\nA: b\r\n\r\n", "A: b\r\n" + close, "A: b\r\n" + close},
        {"Proxy-Authorization: Basic s\r\n s\r\nA: b\r\nPROXY-AUTHORIZATION\x0b:s\n\r\n",
         "A: b\r\n" + close, "A: b\r\n" + close},
        {"Authorization: Basic s\r\n\r\n", "Authorization: Basic s\r\n" + close,
         "Authorization: [redacted]\r\n" + close},
    };
    for (const BlockCase& c : cases)
        expect_forwarded(c);
}

// Every field's value is logged with the user information of its URLs left out, of any scheme;
// the server gets the line as it came.
TEST(ForwardHeaderBlock, LogsAURLsUserInformationRedactedInAnyField) {
    const std::string long_value = "X: " + std::string(100, 'x') + " ftp://u:pw@h/\r\n";
    const BlockCase cases[] = {
        {"Referer: https://u:pw@h/p?q=http:/v@w\r\n\r\n",
         "Referer: https://u:pw@h/p?q=http:/v@w\r\nConnection: close\r\n\r\n",
         "Referer: https://[redacted]@h/p?q=http:/[redacted]@w\r\nConnection: close\r\n\r\n"},
        {long_value + "\r\n", long_value + "Connection: close\r\n\r\n",
         "X: " + std::string(100, 'x') + " ftp://[redacted]@h/\r\nConnection: close\r\n\r\n"},
        {"A: b\r\n git+ssh://u@h:1\r\n\r\n",
         "A: b\r\n git+ssh://u@h:1\r\nConnection: close\r\n\r\n",
         "A: b\r\n git+ssh://[redacted]@h:1\r\nConnection: close\r\n\r\n"},
        // Not URLs: a scheme needs its letter, every scheme but "http" its two slashes, and
        // percent-encoded text is not decoded.
        {"A: 1+2://u@h mailto:u@h http%3A%2F%2Fu%3Apw%40h\r\n\r\n",
         "A: 1+2://u@h mailto:u@h http%3A%2F%2Fu%3Apw%40h\r\nConnection: close\r\n\r\n",
         "A: 1+2://u@h mailto:u@h http%3A%2F%2Fu%3Apw%40h\r\nConnection: close\r\n\r\n"},
    };
    for (const BlockCase& c : cases)
        expect_forwarded(c);
}

// A line that begins with a blank or a tab continues the field before it and takes its kind:
// an ordinary field's goes on, a credential's goes on with its value out of the log, and a line
// of the client's connection stays with the proxy.
TEST(ForwardHeaderBlock, GivesAContinuationTheKindOfItsField) {
    const BlockCase cases[] = {
        {"A: b\r\n c\r\n\r\n", "A: b\r\n c\r\nConnection: close\r\n\r\n",
         "A: b\r\n c\r\nConnection: close\r\n\r\n"},
        {"Cookie: a\r\n\tb\r\n  c\n\r\n", "Cookie: a\r\n\tb\r\n  c\nConnection: close\r\n\r\n",
         "Cookie: [redacted]\r\n\t[redacted]\r\n  [redacted]\nConnection: close\r\n\r\n"},
        {"Connection: a\r\n b\r\n\tc\r\nA: d\r\n\r\n", "A: d\r\nConnection: close\r\n\r\n",
         "A: d\r\nConnection: close\r\n\r\n"},
        // A line that names a field of interest behind its blanks is that field's, no
        // continuation.
        {"A: b\r\n Cookie: c\r\n\r\n", "A: b\r\n Cookie: c\r\nConnection: close\r\n\r\n",
         "A: b\r\n Cookie: [redacted]\r\nConnection: close\r\n\r\n"},
        {"Cookie: a\r\n Connection: c\r\nA: b\r\n\r\n",
         "Cookie: a\r\nA: b\r\nConnection: close\r\n\r\n",
         "Cookie: [redacted]\r\nA: b\r\nConnection: close\r\n\r\n"},
        // A named line ends the continued field.
        {"Keep-Alive: 1\r\n x\r\nCookie: c\r\n y\r\n\r\n",
         "Cookie: c\r\n y\r\nConnection: close\r\n\r\n",
         "Cookie: [redacted]\r\n [redacted]\r\nConnection: close\r\n\r\n"},
    };
    for (const BlockCase& c : cases)
        expect_forwarded(c);
}

// A line of PIECE - 1 bytes and its CR fill a read, so its line feed comes as the next piece:
// that piece completes the line, it is no blank line, and a credential line's log copy still
// ends in CR LF.
TEST(ForwardHeaderBlock, JoinsALineEndSplitBetweenPieces) {
    const std::string ordinary = "A: " + std::string(PIECE - 4, 'v') + "\r";
    const std::string credential = "Cookie: " + std::string(PIECE - 9, 's') + "\r";
    ASSERT_EQ(ordinary.size(), static_cast<size_t>(PIECE));
    ASSERT_EQ(credential.size(), static_cast<size_t>(PIECE));
    const BlockCase cases[] = {
        {ordinary + "\nB: c\r\n\r\n", ordinary + "\nB: c\r\nConnection: close\r\n\r\n",
         ordinary + "\nB: c\r\nConnection: close\r\n\r\n"},
        {ordinary + "\n\r\n", ordinary + "\nConnection: close\r\n\r\n",
         ordinary + "\nConnection: close\r\n\r\n"},
        {credential + "\n\n", credential + "\nConnection: close\n\n",
         "Cookie: [redacted]\r\nConnection: close\n\n"},
    };
    for (const BlockCase& c : cases)
        expect_forwarded(c);
}

// Only an empty line ends the block: a line of one character and its line feed is a header line
// like any other, and so is a lone CR before a line feed's CR LF.
TEST(ForwardHeaderBlock, TakesALineOfOneCharacterForAHeaderLine) {
    const BlockCase cases[] = {
        {"X\nA: b\r\n\r\n", "X\nA: b\r\nConnection: close\r\n\r\n",
         "X\nA: b\r\nConnection: close\r\n\r\n"},
        {"X\n\n", "X\nConnection: close\n\n", "X\nConnection: close\n\n"},
        {"\r\r\n\n", "\r\r\nConnection: close\n\n", "\r\r\nConnection: close\n\n"},
        {":\n\r\n", ":\nConnection: close\r\n\r\n", ":\nConnection: close\r\n\r\n"},
        {"X\nConnection: c\r\nCookie: s\r\n\r\n", "X\nCookie: s\r\nConnection: close\r\n\r\n",
         "X\nCookie: [redacted]\r\nConnection: close\r\n\r\n"},
    };
    for (const BlockCase& c : cases)
        expect_forwarded(c);
}

// The block ends without its blank line when the client's stream ends, when a NUL comes, or when
// the server takes nothing.
TEST(ForwardHeaderBlock, TellsHowABlockEndedEarly) {
    Forwarded ended = forward("A: b\r\nC: d");
    EXPECT_EQ(ended.end, CUT);
    EXPECT_EQ(ended.at_server, "A: b\r\n");
    Forwarded nul = forward(std::string("A: b\r\nC: \0d\r\n\r\n", 15));
    EXPECT_EQ(nul.end, CUT);
    EXPECT_EQ(nul.at_server, "A: b\r\n");
    EXPECT_EQ(forward("A: b\r\n\r\n", true).end, DROPPED);
}

// The loop with a server that reads nothing while it runs, and may have answered first; the
// client does not end its stream. A small block is all there before the loop; a large one comes
// from a thread, as it is more than the sockets hold. What the server has then, the log has too,
// and no more.
Forwarded forward_unread(const std::string& block, bool answered) {
    constexpr size_t FITS = 4096;
    SocketPair client = make_socket_pair();
    SocketPair server = make_socket_pair();
    if (answered)
        send_bytes(server.end[1], "HTTP/1.0 431 Too large\r\n\r\n");
    if (block.size() <= FITS)
        send_bytes(client.end[1], block);
    std::thread sender([&] {
        if (block.size() > FITS)
            write_whole(client.end[1], block.data(), block.size());
    });
    Forwarded forwarded{};
    forwarded.log = capture([&](int log_fd) {
        ConnectionContext connection;
        begin_context(&connection, {0, client.end[0], log_fd, 0, nullptr, nullptr});
        connection.server_socket = server.end[0];
        connection.limits.relay.idle_ms = 50;
        memcpy(connection.line, REQUEST_LINE.data(), REQUEST_LINE.size() + 1);
        connection.length = static_cast<int>(REQUEST_LINE.size());
        forwarded.end = ending(forward_header_block(&connection), connection);
    });
    // The sender's end closes only once its thread is done: the proxy's end closed first makes
    // a write that still waits fail.
    close(client.end[0]);
    sender.join();
    close(client.end[1]);
    close(server.end[0]);
    forwarded.at_server = read_to_end(server.end[1]);
    close(server.end[1]);
    return forwarded;
}

// A reply that begins while a send to the server or the client's next line is waited for ends
// the block there, and so does a server that takes nothing for the limit.
TEST(ForwardHeaderBlock, EndsWhereTheServerStopsTakingIt) {
    signal(SIGPIPE, SIG_IGN);
    std::string huge;
    while (huge.size() < (size_t{4} << 20))
        huge += "X-Filler: " + std::string(100, 'f') + "\r\n";
    struct UnreadCase {
        std::string block;
        bool answered;
        const char* end;
        bool whole; // the server has all that the client sent
    };
    const UnreadCase cases[] = {{"A: b\r\n", true, DROPPED, true},
                                {huge + "\r\n", true, DROPPED, false},
                                {huge + "\r\n", false, SILENT, false}};
    for (const UnreadCase& c : cases) {
        SCOPED_TRACE(c.block.size());
        Forwarded forwarded = forward_unread(c.block, c.answered);
        EXPECT_EQ(forwarded.end, c.end);
        EXPECT_EQ(forwarded.log, as_logged(forwarded.at_server));
        EXPECT_EQ(forwarded.at_server, c.block.substr(0, forwarded.at_server.size()));
        EXPECT_EQ(forwarded.at_server.size() == c.block.size(), c.whole);
    }
}

} // namespace
