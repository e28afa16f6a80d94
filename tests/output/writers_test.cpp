// The status texts, the number and address appenders, and the error page.
#include "output/error_page.hpp"
#include "output/status_text.hpp"
#include "output/text_builder.hpp"
#include "platform/limits.hpp"

#include "support/capture.hpp"
#include "support/error_page_text.hpp"
#include "support/socket_pair.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// The text that the writer appends to an empty builder.
template <typename Writer> std::string composed(Writer writer) {
    TextBuilder text{};
    writer(&text);
    return std::string(text.bytes, text.used);
}

struct StatusCase {
    int code;
    const char* written;
};

// The codes the proxy sends, each with its own text; any other code has none.
TEST(AppendStatus, AppendsEachCodeWithItsOwnTextOnly) {
    const StatusCase cases[] = {
        {static_cast<int>(Status::OK), "200 OK"},
        {static_cast<int>(Status::BAD_REQUEST), "400 Bad request"},
        {static_cast<int>(Status::FORBIDDEN), "403 Forbidden"},
        {static_cast<int>(Status::NOT_FOUND), "404 Not found"},
        {static_cast<int>(Status::INTERNAL_SERVER_ERROR), "500 Internal server error"},
        {static_cast<int>(Status::BAD_GATEWAY), "502 Bad gateway"},
        {static_cast<int>(Status::SERVICE_UNAVAILABLE), "503 Service unavailable"},
        {static_cast<int>(Status::GATEWAY_TIMEOUT), "504 Gateway timeout"},
        {100, "100 "},
        {0, "0 "},
        {408, "408 "},
        {999, "999 "},
    };
    for (const StatusCase& c : cases)
        EXPECT_EQ(composed([&](TextBuilder* t) { append_status(t, c.code); }), c.written) << c.code;
}

TEST(AppendStatus, NamesTheLongestReasonText) {
    EXPECT_EQ(strlen(reason_text(static_cast<int>(Status::INTERNAL_SERVER_ERROR))),
              LONGEST_REASON_TEXT);
}

TEST(AppendDecimal, AppendsEveryDigitAndNoFill) {
    const StatusCase cases[] = {{0, "0"},
                                {7, "7"},
                                {10, "10"},
                                {255, "255"},
                                {1000, "1000"},
                                {65535, "65535"},
                                {100000, "100000"},
                                {2147483647, "2147483647"},
                                {-2147483647 - 1, "-2147483648"}};
    for (const StatusCase& c : cases)
        EXPECT_EQ(composed([&](TextBuilder* t) { append_decimal(t, c.code); }), c.written)
            << c.code;
}

TEST(AppendIpv4, AppendsTheBytesInMemoryOrder) {
    const char* cases[] = {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.0.0.1", "1.20.255.3"};
    for (const char* text : cases)
        EXPECT_EQ(composed([&](TextBuilder* t) { append_ipv4(t, inet_addr(text)); }), text) << text;
}

TEST(SendErrorPage, WritesTheWholeResponseWithoutDetail) {
    std::string page =
        capture([](int fd) { send_error_page(fd, 503, "Unable to connect", nullptr); });
    EXPECT_EQ(page, error_page(503, "Service unavailable", "Unable to connect"));
}

TEST(SendErrorPage, WritesTheDetailAsHtmlText) {
    std::string page = capture(
        [](int fd) { send_error_page(fd, 400, "Bad request", "GET /a?b=1&c=<x> \"q\"\r\n"); });
    EXPECT_EQ(page, error_page(400, "Bad request",
                               "Bad request: GET /a?b=1&amp;c=&lt;x&gt; &quot;q&quot;\r\n"));
}

TEST(SendErrorPage, KeepsTheSeparatorForAnEmptyDetailAndAnUnknownCode) {
    std::string page = capture([](int fd) { send_error_page(fd, 100, "Odd", ""); });
    EXPECT_EQ(page, error_page(100, "", "Odd: "));
}

// Every byte as a reference, n times.
std::string quot_times(size_t n) {
    std::string referenced;
    for (size_t i = 0; i < n; ++i)
        referenced += "&quot;";
    return referenced;
}

// A whole line of the line reader is the longest detail that a caller passes.
TEST(SendErrorPage, SendsTheLongestDetailWhole) {
    std::string quotes(LINE_SIZE - 1, '"');
    std::string page = capture([&](int fd) {
        send_error_page(fd, 503, "Request loops back to this proxy", quotes.c_str());
    });
    EXPECT_EQ(page, error_page(503, "Service unavailable",
                               "Request loops back to this proxy: " + quot_times(quotes.size())));
}

// A detail too long for the page is cut behind a whole reference, and the page still ends.
TEST(SendErrorPage, CutsAnOverlongDetailButNeverTheClosingTags) {
    std::string quotes(TEXT_CAPACITY, '"');
    std::string page =
        capture([&](int fd) { send_error_page(fd, 400, "Bad request", quotes.c_str()); });
    std::string end = ERROR_PAGE_END;
    std::string start = error_page(400, "Bad request", "Bad request: ");
    start.resize(start.size() - end.size());
    ASSERT_LE(page.size(), TEXT_CAPACITY);
    ASSERT_GT(page.size(), TEXT_CAPACITY - std::string("&quot;").size() - 1);
    ASSERT_EQ(page.substr(0, start.size()), start);
    ASSERT_EQ(page.substr(page.size() - end.size()), end);
    std::string detail = page.substr(start.size(), page.size() - start.size() - end.size());
    EXPECT_EQ(detail, quot_times(detail.size() / 6));
}

// The page meets a peer that has gone: its write fails instead of ending the process, the routine
// returns, and the descriptor stays open for its caller to close.
TEST(SendErrorPage, ReturnsWhenTheClientHasGone) {
    signal(SIGPIPE, SIG_IGN);
    SocketPair pair = make_socket_pair();
    close(pair.end[1]);
    send_error_page(pair.end[0], 404, "Server not found", "GET /x");
    EXPECT_NE(fcntl(pair.end[0], F_GETFD), -1);
    errno = 0;
    EXPECT_EQ(write(pair.end[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair.end[0]);
}

// A builder that is almost full takes a text whole or not at all, and says which.
TEST(TextBuilder, RefusesWhatDoesNotFitAndKeepsWhatItHas) {
    TextBuilder text{};
    std::string filler(TEXT_CAPACITY - 3, 'f');
    ASSERT_TRUE(append_bytes(&text, filler.data(), filler.size()));
    EXPECT_FALSE(append_text(&text, "abcd"));
    EXPECT_FALSE(append_decimal(&text, 1234));
    EXPECT_FALSE(append_ipv4(&text, inet_addr("1.2.3.4")));
    EXPECT_FALSE(append_status(&text, 200));
    EXPECT_EQ(text.used, filler.size());
    EXPECT_TRUE(append_decimal(&text, 123));
    EXPECT_EQ(room_left(&text), 0u);
    EXPECT_FALSE(append_bytes(&text, "x", 1));
    EXPECT_EQ(std::string(text.bytes, text.used), filler + "123");
}

} // namespace
