// The status texts, the number and address writers, and the error page.
#include "output/error_page.hpp"
#include "output/number_writer.hpp"
#include "output/status_text.hpp"

#include "support/capture.hpp"
#include "support/socket_pair.hpp"

#include <arpa/inet.h>
#include <csignal>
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

TEST(WriteStatus, WritesEachCodeWithItsOwnTextOnly) {
    const StatusCase cases[] = {
        {200, "200 OK"},
        {201, "201 Created"},
        {202, "202 Accepted"},
        {203, "203 Provisional Information"},
        {204, "204 No response"},
        {205, "205 Deleted"},
        {206, "206 Modified"},
        {301, "301 Moved permanently"},
        {302, "302 Moved temporarily"},
        {303, "303 Method"},
        {304, "304 Not modified"},
        {400, "400 Bad request"},
        {401, "401 Unauthorized"},
        {402, "402 Payment required"},
        {403, "403 Forbidden"},
        {404, "404 Not found"},
        {405, "405 Method not allowed"},
        {406, "406 None acceptable"},
        {407, "407 Proxy authentication required"},
        {408, "408 Request timeout"},
        {500, "500 Internal server error"},
        {501, "501 Not implemented"},
        {502, "502 Bad gateway"},
        {503, "503 Service unavailable"},
        {504, "504 Gateway timeout"},
        {590, "590 Timeout on read"},
        {591, "591 Timeout on write"},
        {100, "100 "},
        {0, "0 "},
        {999, "999 "},
    };
    for (const StatusCase& c : cases)
        EXPECT_EQ(composed([&](TextBuilder* t) { write_status(t, c.code); }), c.written) << c.code;
}

TEST(WriteDecimal, WritesEveryDigitAndNoFill) {
    const StatusCase cases[] = {
        {0, "0"},       {7, "7"},         {10, "10"},         {255, "255"},
        {1000, "1000"}, {65535, "65535"}, {100000, "100000"}, {2147483647, "2147483647"}};
    for (const StatusCase& c : cases)
        EXPECT_EQ(composed([&](TextBuilder* t) { write_decimal(t, c.code); }), c.written) << c.code;
}

TEST(WriteIpv4, WritesTheBytesInMemoryOrder) {
    const char* cases[] = {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.0.0.1", "1.20.255.3"};
    for (const char* text : cases)
        EXPECT_EQ(composed([&](TextBuilder* t) { write_ipv4(t, inet_addr(text)); }), text) << text;
}

const std::string PAGE_HEAD = "Content-Type: text/html\r\n\r\n"
                              "<html><head><title>Proxy Error</title></head><body>\n";

TEST(SendErrorPage, WritesTheWholeResponseWithoutDetail) {
    std::string page =
        capture([](int fd) { send_error_page(fd, 503, "Unable to connect", nullptr); });
    EXPECT_EQ(page, "HTTP/1.0 503 Service unavailable\r\n" + PAGE_HEAD +
                        "<H1>Proxy error 503</H1>Unable to connect\n</body></html>\n");
}

TEST(SendErrorPage, WritesTheDetailAsHtmlText) {
    std::string page = capture(
        [](int fd) { send_error_page(fd, 400, "Bad request", "GET /a?b=1&c=<x> \"q\"\r\n"); });
    EXPECT_EQ(page, "HTTP/1.0 400 Bad request\r\n" + PAGE_HEAD +
                        "<H1>Proxy error 400</H1>Bad request: "
                        "GET /a?b=1&amp;c=&lt;x&gt; &quot;q&quot;\r\n\n</body></html>\n");
}

TEST(SendErrorPage, KeepsTheSeparatorForAnEmptyDetailAndAnUnknownCode) {
    std::string page = capture([](int fd) { send_error_page(fd, 100, "Odd", ""); });
    EXPECT_EQ(page,
              "HTTP/1.0 100 \r\n" + PAGE_HEAD + "<H1>Proxy error 100</H1>Odd: \n</body></html>\n");
}

TEST(SendErrorPage, SendsTheLongestDetailWhole) {
    std::string quotes(79, '"'), referenced;
    for (size_t i = 0; i < quotes.size(); ++i)
        referenced += "&quot;";
    std::string page = capture([&](int fd) {
        send_error_page(fd, 503, "Request loops back to this proxy", quotes.c_str());
    });
    EXPECT_EQ(page, "HTTP/1.0 503 Service unavailable\r\n" + PAGE_HEAD +
                        "<H1>Proxy error 503</H1>Request loops back to this proxy: " + referenced +
                        "\n</body></html>\n");
}

TEST(SendErrorPage, ReturnsWhenTheClientHasGone) {
    signal(SIGPIPE, SIG_IGN);
    SocketPair pair = make_socket_pair();
    close(pair.end[1]);
    send_error_page(pair.end[0], 404, "Server not found", "GET /x");
    close(pair.end[0]);
}

} // namespace
