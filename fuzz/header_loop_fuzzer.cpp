// libFuzzer target: header lines through handle_connection's header loop, its log copy and relay.
#include "connection/connection_record.hpp"
#include "connection/forwarder.hpp"
#include "connection/header_field.hpp"
#include "connection/line_reader.hpp"
#include "fuzz/fake_origin.hpp"
#include "fuzz/fuzz_check.hpp"
#include "support/log_text.hpp"
#include "support/socket_pair.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t REQUEST_LINE_SIZE = 160;
// The port that the proxy is made to believe it listens on, so a request to it gets the 403.
constexpr uint16_t OWN_PORT = 1;
constexpr int REQUEST_KINDS = 4;
constexpr int OPEN_PATH_KIND = 1;
constexpr int LOOPING_KIND = 3;
// The most bytes one read of the line reader takes.
constexpr size_t MAX_PIECE = LINE_SIZE - 1;
constexpr const char* SECRET_FIELDS[] = {"Authorization", "Proxy-Authorization", "Cookie"};
constexpr const char* HOP_BY_HOP_FIELDS[] = {"Connection", "Keep-Alive", "Proxy-Connection"};
constexpr char REDACTED_VALUE[] = ": [redacted]";
constexpr char REDACTED[] = "[redacted]";
constexpr char BLANKS[] = " \t";
constexpr char LOOP_PAGE[] = "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n"
                             "<html><head><title>Proxy Error</title></head><body>\n"
                             "<H1>Proxy error 403</H1>Request loops back to this proxy\n"
                             "</body></html>\n";
constexpr char CLIENT_ADDRESS[] = "127.0.0.1";

struct FuzzSetup {
    int log_fd; // the connection's log: a file in memory, emptied for every input
    uint16_t origin_port;
    Settings settings; // the proxy's own port, and the trace lines to a sink
};

// Writes to a client or origin that has gone must fail, not end the fuzzer, the timeout alarm
// must not break off the proxy's calls, and the trace lines go to a sink.
FuzzSetup set_up() {
    signal(SIGPIPE, SIG_IGN);
    restart_after_alarm();
    Settings settings{};
    settings.listening_port = OWN_PORT;
    settings.trace_fd = open("/dev/null", O_WRONLY);
    return {empty_memory_log(), start_origin(), settings};
}

// The start of the request, picked by the input's first byte: a whole request line ended by
// CR LF, a target whose path and the rest the input writes (a path whose first segment names a
// host and port of this machine, or runs past the first read, is refused with 403), a path
// longer than one read (its rest reaches the header loop) and a request to the proxy's own
// port, refused with 403.
std::string request_line(int kind, uint16_t origin_port) {
    static const char* const forms[REQUEST_KINDS] = {
        "GET http://origin:%u/ HTTP/1.0\r\n",
        "POST /origin:%u/",
        "GET http://origin:%u/long/path/that/runs/on/past/the/end/of/one/read/of/the/line/x/y",
        "GET http://localhost:%u/ HTTP/1.0\r\n",
    };
    char line[REQUEST_LINE_SIZE];
    unsigned port = kind == LOOPING_KIND ? OWN_PORT : origin_port;
    snprintf(line, sizeof line, forms[kind], port);
    return line;
}

std::string connect_line(unsigned port) {
    return std::string(CLIENT_ADDRESS) + " => " + CLIENT_ADDRESS + ":" + std::to_string(port) +
           "\n";
}

// The request line's first read: up to its line feed, at most one piece. The log's first item
// is this read, as the parser logs it.
std::string first_read(const std::string& stream) {
    size_t end = stream.find('\n');
    return stream.substr(0, end == std::string::npos ? MAX_PIECE : std::min(end + 1, MAX_PIECE));
}

// The text of the request line's first read, which ends at a NUL: what the parser looks at and
// logs.
std::string first_text(const std::string& stream) {
    std::string read = first_read(stream);
    return read.substr(0, read.find('\0'));
}

// The log's first item: the request line's first read as the parser logs it, with its user
// information left out.
std::string logged_first_read(const std::string& stream) {
    std::string text = first_text(stream);
    bool goes_on = text.size() == MAX_PIECE && text.back() != '\n';
    return logged_request_line(text, goes_on);
}

// The request line whole in origin form: scheme, host and port taken out.
std::string origin_form(const std::string& request_line) {
    size_t method_end = request_line.find(' ') + 1;
    size_t path_start = request_line.find('/', request_line.find("origin:"));
    return request_line.substr(0, method_end) + request_line.substr(path_start);
}

std::string line_end(const std::string& line) {
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
        return "\r\n";
    return !line.empty() && line.back() == '\n' ? "\n" : "";
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// What a header line is to the proxy, read as a user would: the text before its first colon,
// with the blanks around it taken off, names the field.
enum class Kind { ORDINARY, CREDENTIAL, HOP_BY_HOP };

Kind named_kind(const std::string& line, size_t* colon) {
    *colon = line.find(':');
    if (*colon == std::string::npos)
        return Kind::ORDINARY;
    std::string name = line.substr(0, *colon);
    name.erase(0, name.find_first_not_of(BLANKS));
    name.erase(name.find_last_not_of(BLANKS) + 1);
    for (const char* field : SECRET_FIELDS)
        if (strcasecmp(field, name.c_str()) == 0)
            return Kind::CREDENTIAL;
    for (const char* field : HOP_BY_HOP_FIELDS)
        if (strcasecmp(field, name.c_str()) == 0)
            return Kind::HOP_BY_HOP;
    return Kind::ORDINARY;
}

// What the client's stream should become, line by line.
struct Expected {
    bool complete;      // the header block ended with its blank line
    bool exact;         // the model covers every line (none too long to read as a header line)
    size_t end;         // where the header block ends in the stream
    std::string origin; // what the origin gets
    std::string log;    // the log's copy of the header lines
    // Where the block ends early, the line it ends in: the proxy may have passed on a start of
    // it, as its kind allows, before it found the line cut short.
    std::string cut_line;
    std::string cut_line_log; // the most of it that the log may show
};

// A line whose start cannot be read as a header line within the proxy's limit is left to the
// proxy's own judgement: the model claims nothing about it.
bool beyond_the_model(const std::string& line) {
    size_t colon = line.find(':');
    return line.size() > LINE_HEAD_LIMIT - LINE_SIZE &&
           (colon == std::string::npos || colon >= LINE_HEAD_LIMIT - LINE_SIZE);
}

// The line as the origin and the log get it; the field's kind carries over to the lines that
// continue it.
void shown_line(const std::string& line, Kind* field, std::string* at_origin, std::string* logged) {
    size_t colon = 0;
    Kind kind = named_kind(line, &colon);
    bool continuation = kind == Kind::ORDINARY && is_blank(line[0]);
    if (!continuation)
        *field = kind;
    if (*field == Kind::HOP_BY_HOP)
        return;
    *at_origin = line;
    if (*field == Kind::ORDINARY)
        *logged = line;
    else if (!continuation)
        *logged = line.substr(0, colon) + REDACTED_VALUE + line_end(line);
    else
        *logged = line.substr(0, line.find_first_not_of(BLANKS)) + REDACTED + line_end(line);
}

// The header block is the lines behind the request line up to the first empty one (a lone LF or
// CR LF; a line of one other byte and its LF is a header line); the server gets it without the
// lines of the client's own connection, and with "Connection: close" before the blank line. A line
// that does not end, or holds a NUL, ends the block early.
Expected expected_block(const std::string& stream) {
    size_t request_end = stream.find('\n');
    if (request_end == std::string::npos) {
        // A request line that never ends is cut short, at the latest where the stream ends.
        std::string sent = origin_form(stream);
        return Expected{false, true, stream.size(), "", "", sent, sent};
    }
    size_t at = request_end + 1;
    Expected expected{false, true, at, origin_form(stream.substr(0, at)), "", "", ""};
    expected.log = expected.origin;
    Kind field = Kind::ORDINARY;
    while (at < stream.size()) {
        size_t line_feed = stream.find('\n', at);
        std::string line = stream.substr(at, line_feed == std::string::npos ? std::string::npos
                                                                            : line_feed + 1 - at);
        if (line_feed == std::string::npos || line.find('\0') != std::string::npos) {
            std::string cut = line.substr(0, line.find('\0'));
            if (!cut.empty())
                shown_line(cut, &field, &expected.cut_line, &expected.cut_line_log);
            break;
        }
        at = line_feed + 1;
        if (line == "\n" || line == "\r\n") {
            std::string close = std::string("Connection: close") + (line == "\r\n" ? "\r\n" : "\n");
            expected.origin += close + line;
            expected.log += close + line;
            expected.complete = true;
            break;
        }
        expected.exact = expected.exact && !beyond_the_model(line);
        std::string at_origin;
        std::string logged;
        shown_line(line, &field, &at_origin, &logged);
        expected.origin += at_origin;
        expected.log += logged;
    }
    expected.end = at;
    return expected;
}

} // namespace

namespace {

// The bytes are the whole lines and a start of the line that was cut short, if any.
bool is_cut_short(const std::string& got, const std::string& whole, const std::string& cut) {
    return got.compare(0, whole.size(), whole) == 0 && got.size() <= whole.size() + cut.size() &&
           cut.compare(0, got.size() - whole.size(), got, whole.size()) == 0;
}

constexpr char CUT_PAGE[] = "HTTP/1.0 400 Bad request\r\nContent-Type: text/html\r\n\r\n"
                            "<html><head><title>Proxy Error</title></head><body>\n"
                            "<H1>Proxy error 400</H1>Bad request\n</body></html>\n";

// A request that reached the origin: the origin got the block as the model says, the client the
// reply byte for byte (or, for a block that ended early, the 400 page), and the log holds its
// items with the credential values left out.
void check_served(const FuzzSetup& setup, const std::string& stream, const Expected& expected,
                  int status, int peer) {
    size_t n = 0;
    const char* received = wait_for_origin(&n);
    if (status != (expected.complete ? 200 : 400))
        fail(expected.complete ? "a whole header block did not end with 200"
                               : "a header block that ended early did not get 400");
    if (read_to_end(peer) != (expected.complete ? std::string(ORIGIN_REPLY) : CUT_PAGE))
        fail("the client did not get the reply, or the 400 page, byte for byte");
    std::string got(received, n);
    if (!is_cut_short(got, expected.origin, expected.cut_line))
        fail("the origin did not get the header block as the client sent it");
    std::string log = logged_first_read(stream) + connect_line(setup.origin_port) + expected.log +
                      (expected.complete ? ORIGIN_REPLY : "");
    if (!is_cut_short(read_log(setup.log_fd), as_logged(log), as_logged(expected.cut_line_log)))
        fail("the log does not hold what passed");
}

// A request that loops back: the 403 page, and a log of the request line and the connect line
// (to the port asked for) alone.
void check_refused(const FuzzSetup& setup, const std::string& stream, unsigned port, int peer) {
    if (read_to_end(peer) != LOOP_PAGE)
        fail("a request that loops back did not get the 403 page");
    if (read_log(setup.log_fd) != as_logged(logged_first_read(stream) + connect_line(port)))
        fail("the log of a refused request holds more than its request and connect lines");
}

// The kind decides the outcome: the proxy's own port is refused, a path of the client's making
// may be refused as a loop, and everything else reaches the origin.
void check_outcome(const FuzzSetup& setup, const std::string& stream, int kind, int status,
                   int peer) {
    if (kind == LOOPING_KIND && status != 403)
        fail("a request to the proxy itself was not refused with 403");
    if (status == 403 && kind != LOOPING_KIND && kind != OPEN_PATH_KIND)
        fail("a request to the origin was refused as a loop");
    if (status != 200 && status != 400 && status != 403)
        fail(("a request to the origin ended with " + std::to_string(status)).c_str());
    if (status == 403) {
        check_refused(setup, stream, kind == LOOPING_KIND ? OWN_PORT : setup.origin_port, peer);
        return;
    }
    Expected expected = expected_block(stream);
    // A NUL in the request line cuts it short of its line end, which no line model describes.
    bool nul_in_request_line = stream.substr(0, stream.find('\n')).find('\0') != std::string::npos;
    if (nul_in_request_line || !expected.exact) {
        size_t n = 0;
        wait_for_origin(&n);
        return;
    }
    check_served(setup, stream, expected, status, peer);
}

} // namespace

namespace {

// The client's connection, which sends the stream and ends: the code under test reads from
// end[0]. The whole stream is queued at once, so a write must never wait for a reader, and the
// fuzzer reads the answer at end[1] as far as it has come.
SocketPair open_client(const std::string& stream) {
    SocketPair pair = make_socket_pair();
    fcntl(pair.end[1], F_SETFL, fcntl(pair.end[1], F_GETFL) | O_NONBLOCK);
    if (!write_whole(pair.end[1], stream.data(), stream.size()))
        fail("the input does not fit a socket's buffer: lower -max_len");
    shutdown(pair.end[1], SHUT_WR);
    return pair;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const FuzzSetup setup = set_up();
    if (size == 0)
        return 0;
    int kind = data[0] % REQUEST_KINDS;
    std::string stream = request_line(kind, setup.origin_port) +
                         std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    // What follows a whole header block is a body, which the relay may cut short when the origin
    // ends first; the header loop is what is fuzzed here.
    if (kind != LOOPING_KIND) {
        Expected expected = expected_block(stream);
        if (expected.complete)
            stream.resize(expected.end);
    }
    SocketPair client = open_client(stream);
    empty_memory_log();
    ConnectionRecord record{htonl(INADDR_LOOPBACK), client.end[0], setup.log_fd, 0,
                            &setup.settings, nullptr};
    int status = handle_connection(record);
    check_outcome(setup, stream, kind, status, client.end[1]);
    close_pair(client);
    return 0;
}
