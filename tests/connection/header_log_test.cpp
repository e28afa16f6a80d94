// The log's copies of the request line and of credential lines: bytes in, log bytes out.
#include "connection/header_log.hpp"

#include "support/capture.hpp"
#include "support/log_text.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

struct LineCase {
    std::string line;
    bool goes_on;
    std::string logged;
};

TEST(LogRequestLine, LeavesOutUserInformationWhereverItStands) {
    const LineCase cases[] = {
        {"GET http://h/ HTTP/1.0\r\n", false, "GET http://h/ HTTP/1.0\r\n"},
        {"GET http://u:pw@h:81/x HTTP/1.0\n", false, "GET http://[redacted]@h:81/x HTTP/1.0\n"},
        {"GET /u:pw@h/x HTTP/1.0\n", false, "GET /[redacted]@h/x HTTP/1.0\n"},
        {"GET http://a@b@h/ HTTP/1.0\n", false, "GET http://[redacted]@h/ HTTP/1.0\n"},
        // An authority cut off by the end of the read may still hold an '@'.
        {"GET http://user:" + std::string(60, 'p'), true, "GET http://[redacted]"},
        {"GET /h/?u=HTTP://user:" + std::string(50, 'p'), true, "GET /h/?u=HTTP://[redacted]"},
        // The authority ends at '/', '?', '#' or white space; behind it an '@' is no user's.
        {"GET http://h:1@h:2?a@b#c@d HTTP/1.0\n", false,
         "GET http://[redacted]@h:2?a@b#c@d HTTP/1.0\n"},
        {"GET http://h#u@x/ HTTP/1.0\n", false, "GET http://h#u@x/ HTTP/1.0\n"},
        // Behind every "http:" in the line, not only in the target's place.
        {" GET http://u:pw@h/ HTTP/1.0\r\n", false, " GET http://[redacted]@h/ HTTP/1.0\r\n"},
        {"\tGET\t hTTp:u:pw@h/\n", false, "\tGET\t hTTp:[redacted]@h/\n"},
        {"http://u:pw@h/ HTTP/1.0\n", false, "http://[redacted]@h/ HTTP/1.0\n"},
        {"GET /h/x?a=http://u@v&b=http://w@x\n", false,
         "GET /h/x?a=http://[redacted]@v&b=http://[redacted]@x\n"},
        {"GET http://xhttp://u@h/\n", false, "GET http://xhttp://[redacted]@h/\n"},
        {"GET http://u@http://v@h/\n", false, "GET http://[redacted]@http://[redacted]@h/\n"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string log = capture([&](int log_fd) {
            log_request_line(log_fd, c.line.data(), static_cast<int>(c.line.size()), c.goes_on);
        });
        EXPECT_EQ(log, as_logged(c.logged));
    }
}

TEST(LogRedacted, ShowsTheNameOrTheLeadingBlanksAndTheLineEnd) {
    const std::string named = "  Cookie\t: secret";
    const std::string continued = " \t more secret";
    std::string log = capture([&](int log_fd) {
        log_redacted_start(log_fd, named.data(), static_cast<int>(named.size()), 9);
        log_redacted_line_end(log_fd, true);
        log_redacted_start(log_fd, continued.data(), static_cast<int>(continued.size()), -1);
        log_redacted_line_end(log_fd, false);
    });
    EXPECT_EQ(log, as_logged("  Cookie\t: [redacted]\r\n \t [redacted]\n"));
}

} // namespace
