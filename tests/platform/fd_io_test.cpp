// Complete writes and the log files' line-end translation.
#include "platform/fd_io.hpp"

#include "platform/limits.hpp"

#include "support/capture.hpp"
#include "support/socket_pair.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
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

} // namespace
