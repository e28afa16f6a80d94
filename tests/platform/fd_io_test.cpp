// Complete writes and the log files' line-end translation.
#include "platform/fd_io.hpp"

#include "support/capture.hpp"
#include "support/socket_pair.hpp"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

TEST(LogWrite, StoresEachLineFeedAsCarriageReturnLineFeed) {
    EXPECT_EQ(capture([](int fd) { log_write(fd, "a\nb\r\n\n", 6); }), "a\r\nb\r\r\n\r\n");
    EXPECT_EQ(capture([](int fd) { log_write(fd, "no line end", 11); }), "no line end");
}

TEST(LogWrite, TranslatesInputsLargerThanOneSlice) {
    std::string input(1000, '\n');
    input += "tail";
    std::string expected;
    for (int i = 0; i < 1000; ++i)
        expected += "\r\n";
    expected += "tail";
    EXPECT_EQ(capture([&](int fd) { log_write(fd, input.data(), input.size()); }), expected);
}

TEST(LogWrite, DoesNothingWithoutALog) {
    log_write(-1, "x\n", 2); // must not touch any descriptor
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
