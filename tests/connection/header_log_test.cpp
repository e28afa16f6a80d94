// The log's copies of the request line and of credential lines: bytes in, log bytes out.
#include "connection/header_log.hpp"

#include "support/capture.hpp"
#include "support/log_text.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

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
        // The target's authority whatever its scheme, and every URL of any scheme in the line.
        {"GET ftp:u:pw@h/ HTTP/1.0\n", false, "GET ftp:[redacted]@h/ HTTP/1.0\n"},
        {"GET /h/?next=https://u:pw@x/&b=FTP://v@y#z\n", false,
         "GET /h/?next=https://[redacted]@x/&b=FTP://[redacted]@y#z\n"},
        {"GET /h/?a=git+ssh://u@x&b=x-1.y://v@z\n", false,
         "GET /h/?a=git+ssh://[redacted]@x&b=x-1.y://[redacted]@z\n"},
        {"GET /h/?a=9ftp://u@x\n", false, "GET /h/?a=9ftp://[redacted]@x\n"},
        {"GET /h/?to=https://u:" + std::string(60, 'p'), true, "GET /h/?to=https://[redacted]"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string log = capture([&](int log_fd) {
            log_request_line(log_fd, c.line.data(), static_cast<int>(c.line.size()), c.goes_on);
        });
        EXPECT_EQ(log, as_logged(c.logged));
    }
}

// Text and what its log copy shows, however the text is split.
struct ScrubCase {
    std::string text;
    std::string logged;
};

const ScrubCase SCRUB_CASES[] = {
    {"Referer: http://u:pw@h/x\r\n", "Referer: http://[redacted]@h/x\r\n"},
    {"Location: HTTPS://a@b@h:1?q#f\r\n", "Location: HTTPS://[redacted]@h:1?q#f\r\n"},
    {"Link: <ftp://u@h/>, <s3://k:s@b/o>; a=http:///w@v\n",
     "Link: <ftp://[redacted]@h/>, <s3://[redacted]@b/o>; a=http:///[redacted]@v\n"},
    {"X: http://xhttp://u@h/ http://u@http://v@h/\n",
     "X: http://xhttp://[redacted]@h/ http://[redacted]@http://[redacted]@h/\n"},
    {"X: a://b/ c:/d@e ftp:///f@g 1a://u@h\n", "X: a://b/ c:/d@e ftp:///f@g 1a://[redacted]@h\n"},
    // A URL inside the host part that another's '@' left shown is read on as text.
    {"X: http://u:w@http:ta=HTTPp://v:w@h/\n",
     "X: http://[redacted]@http:ta=HTTPp://[redacted]@h/\n"},
    // An authority that fills its hold is read whole.
    {"X: ws://" + std::string(LINE_HEAD_LIMIT - 2, 'a') + "@h/ y\n", "X: ws://[redacted]@h/ y\n"},
    {"X: ws://" + std::string(LINE_HEAD_LIMIT, 'a') + "/ y\n",
     "X: ws://" + std::string(LINE_HEAD_LIMIT, 'a') + "/ y\n"},
    // Longer than its hold: left out from its start to its end.
    {"X: ws://" + std::string(LINE_HEAD_LIMIT + 1, 'a') + "/ y\n", "X: ws://[redacted]/ y\n"},
    {"X: ws://u@" + std::string(LINE_HEAD_LIMIT, 'h') + "?q\n", "X: ws://[redacted]?q\n"},
    {"X: ws://u@h", "X: ws://[redacted]@h"},
};

std::string scrubbed(const std::string& text, const std::vector<size_t>& cuts) {
    return capture([&](int log_fd) {
        UrlScrub scrub;
        begin_url_scrub(&scrub);
        size_t at = 0;
        for (size_t cut : cuts) {
            log_scrubbed(&scrub, log_fd, text.data() + at, cut - at);
            at = cut;
        }
        log_scrubbed(&scrub, log_fd, text.data() + at, text.size() - at);
        end_url_scrub(&scrub, log_fd, false);
    });
}

TEST(LogScrubbed, ShowsTheSameCopyForEverySplit) {
    for (const ScrubCase& c : SCRUB_CASES) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(scrubbed(c.text, {}), as_logged(c.logged));
        for (size_t cut = 1; cut < c.text.size() && c.text.size() < 200; ++cut)
            EXPECT_EQ(scrubbed(c.text, {cut}), as_logged(c.logged)) << cut;
        std::vector<size_t> every;
        for (size_t cut = 1; cut < c.text.size(); ++cut)
            every.push_back(cut);
        EXPECT_EQ(scrubbed(c.text, every), as_logged(c.logged));
    }
}

// The origin form's copy holds back an authority at its end; the header loop's copy of the rest
// of the line takes it up where it was.
TEST(LogOriginForm, HoldsBackAnAuthorityThatTheRestOfTheLineEnds) {
    const std::string origin = "GET /?to=http://u:p";
    const std::string rest = "w@x/y HTTP/1.0\r\n";
    std::string log = capture([&](int log_fd) {
        log_origin_form(log_fd, origin.data(), origin.size());
        UrlScrub scrub;
        resume_origin_form(&scrub, origin.data(), origin.size());
        log_scrubbed(&scrub, log_fd, rest.data(), rest.size());
    });
    EXPECT_EQ(log, as_logged("GET /?to=http://[redacted]@x/y HTTP/1.0\r\n"));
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
