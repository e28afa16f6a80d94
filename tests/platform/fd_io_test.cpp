// Complete writes and the log files' line-end translation.
#include "platform/fd_io.hpp"

#include "platform/limits.hpp"

#include "support/capture.hpp"
#include "support/socket_pair.hpp"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(LogWrite, StoresEachLineFeedAsCarriageReturnLineFeed) {
    EXPECT_EQ(capture([](int fd) { log_write(fd, "a\nb\r\n\n", 6); }), "a\r\nb\r\r\n\r\n");
    EXPECT_EQ(capture([](int fd) { log_write(fd, "no line end", 11); }), "no line end");
}

// Line feeds on both sides of each slice's border, and a slice that doubles whole.
TEST(LogWrite, TranslatesInputsLargerThanOneSlice) {
    std::string input(LOG_SLICE - 1, 'a');
    input += "\n\n";
    input += std::string(LOG_SLICE, '\n');
    input += "tail";
    std::string expected(LOG_SLICE - 1, 'a');
    for (size_t i = 0; i < LOG_SLICE + 2; ++i)
        expected += "\r\n";
    expected += "tail";
    EXPECT_EQ(capture([&](int fd) { log_write(fd, input.data(), input.size()); }), expected);
}

// Without a log no call is made at all, so errno stays as it was.
TEST(LogWrite, DoesNothingWithoutALog) {
    errno = 0;
    log_write(-1, "x\n", 2);
    log_write(-1, "no line end", 11);
    EXPECT_EQ(errno, 0);
}

TEST(WriteAll, GoesOnAfterShortWrites) {
    SocketPair pair = make_socket_pair();
    std::string big(1 << 20, 'q');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    std::string received;
    std::thread reader([&] { received = read_to_end(pair.end[1]); });
    EXPECT_EQ(write_all(pair.end[0], big.data(), big.size()), static_cast<long>(big.size()));
    close(pair.end[0]);
    reader.join();
    close(pair.end[1]);
    EXPECT_EQ(received, big);
}

TEST(WriteAll, ReportsAFailedWrite) {
    EXPECT_EQ(write_all(-1, "x", 1), -1);
}

// A peer that stops reading ends the send: at its first byte, at its end, at its reset, or when
// it stays silent for the limit; one that reads takes it all. Far more than the socket's buffer
// is offered each time.
TEST(SendWatching, EndsWhenThePeerAnswersFailsOrFallsSilent) {
    enum Peer { READS, ANSWERS, ENDS, GONE, SILENT };
    struct SendCase {
        Peer peer;
        SendEnd end;
    };
    const SendCase cases[] = {{READS, SendEnd::SENT},
                              {ANSWERS, SendEnd::ANSWERED},
                              {ENDS, SendEnd::ANSWERED},
                              {GONE, SendEnd::FAILED},
                              {SILENT, SendEnd::SILENT}};
    const std::string big(size_t{8} << 20, 'q');
    signal(SIGPIPE, SIG_IGN);
    for (const SendCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.peer));
        SocketPair pair = make_socket_pair();
        std::string received;
        std::thread reader;
        if (c.peer == READS)
            reader = std::thread([&] { received = read_to_end(pair.end[1]); });
        if (c.peer == ANSWERS)
            send_bytes(pair.end[1], "HTTP/1.0 431 Too large\r\n");
        if (c.peer == ENDS)
            shutdown(pair.end[1], SHUT_WR);
        if (c.peer == GONE)
            close(pair.end[1]);
        size_t sent = 0;
        EXPECT_EQ(send_watching(pair.end[0], big.data(), big.size(), false, 50, &sent), c.end);
        EXPECT_EQ(sent == big.size(), c.peer == READS);
        close(pair.end[0]);
        if (c.peer == READS) {
            reader.join();
            EXPECT_EQ(received, big);
        }
        if (c.peer != GONE)
            close(pair.end[1]);
    }
}

} // namespace
