// libFuzzer target: header lines through handle_connection's header loop, its log copy and relay.
#include "connection/connection_record.hpp"
#include "connection/forwarder.hpp"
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
constexpr char REDACTED_VALUE[] = ": [redacted]";
constexpr char REDACTED[] = "[redacted]";
constexpr char BLANKS[] = " \t";
// What ends a host name in the request line: white space, a slash or the port's colon.
constexpr char HOST_END[] = " \t\r\n\v\f/:";
constexpr char LOOP_PAGE[] = "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n"
                             "<html><head><title>Proxy Error</title></head><body>\n"
                             "<H1>Proxy error 403</H1>Request loops back to this proxy\n"
                             "</body></html>\n";
constexpr char CLIENT_ADDRESS[] = "127.0.0.1";

struct FuzzSetup {
    int log_fd; // the connection's log: a file in memory, emptied for every input
    uint16_t origin_port;
};

// Writes to a client or origin that has gone must fail, not end the fuzzer, the timeout alarm
// must not break off the proxy's calls, and the trace lines on descriptor 0 go to a sink.
FuzzSetup set_up() {
    signal(SIGPIPE, SIG_IGN);
    restart_after_alarm();
    int sink = open("/dev/null", O_WRONLY);
    if (sink > 0) {
        dup2(sink, 0);
        close(sink);
    }
    return {empty_memory_log(), start_origin()};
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

// The request line's first read: up to its line feed, at most one piece.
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

// The client's stream as the origin should get it: scheme, host and port taken out.
std::string origin_form(const std::string& stream) {
    size_t method_end = stream.find(' ') + 1;
    size_t path_start = stream.find('/', stream.find("origin:"));
    return stream.substr(0, method_end) + stream.substr(path_start);
}

// The offset of the colon when the line is a credential line, else npos. The line's first read
// must hold the name, any blanks or tabs around it and the colon.
size_t secret_colon(const std::string& line) {
    std::string first = line.substr(0, MAX_PIECE);
    size_t colon = first.find(':');
    if (colon == std::string::npos)
        return std::string::npos;
    std::string name = first.substr(0, colon);
    name.erase(0, name.find_first_not_of(BLANKS));
    name.erase(name.find_last_not_of(BLANKS) + 1);
    for (const char* field : SECRET_FIELDS)
        if (strcasecmp(field, name.c_str()) == 0)
            return colon;
    return std::string::npos;
}

std::string line_end(const std::string& line) {
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
        return "\r\n";
    return !line.empty() && line.back() == '\n' ? "\n" : "";
}

// What the origin got, line by line as the log should show it: the request line whole, each
// credential line as what stands before its colon, ": [redacted]" and its line end, and each
// line that continues it (beginning with a blank or tab) as the blanks and tabs of its first
// read, "[redacted]" and its line end.
std::string redacted(const std::string& forwarded) {
    std::string shown;
    bool continues_secret = false;
    for (size_t start = 0; start < forwarded.size();) {
        size_t end = forwarded.find('\n', start);
        end = end == std::string::npos ? forwarded.size() : end + 1;
        std::string line = forwarded.substr(start, end - start);
        size_t colon = start == 0 ? std::string::npos : secret_colon(line);
        if (colon != std::string::npos) {
            shown += line.substr(0, colon) + REDACTED_VALUE + line_end(line);
            continues_secret = true;
        } else if (continues_secret && (line[0] == ' ' || line[0] == '\t')) {
            size_t blanks = std::min(line.find_first_not_of(BLANKS), MAX_PIECE);
            shown += line.substr(0, blanks) + REDACTED + line_end(line);
        } else {
            shown += line;
            continues_secret = false;
        }
        start = end;
    }
    return shown;
}

} // namespace

namespace {

// Where the header loop stops, as an offset in the client's stream. Each read takes a line up to
// its line feed, at most MAX_PIECE bytes, and the block ends behind the first read of at most
// two bytes with a line feed (a lone LF, CR LF, any byte and LF) that follows a read that ended
// a line, or at the end of the stream. So a lone LF behind a full read completes that line, and
// the read after it may end the block.
size_t block_end(const std::string& stream) {
    size_t at = first_read(stream).size();
    bool after_line_end = stream[at - 1] == '\n';
    while (at < stream.size()) {
        size_t line_feed = stream.find('\n', at);
        size_t line = line_feed == std::string::npos ? stream.size() - at : line_feed + 1 - at;
        size_t length = std::min(line, MAX_PIECE);
        at += length;
        bool ends_line = stream[at - 1] == '\n';
        if (after_line_end && ends_line && length <= 2)
            return at;
        after_line_end = ends_line;
    }
    return at;
}

// The origin gets the client's bytes unchanged but for the request line's scheme, host and
// port, up to the end of the header block.
void check_forwarded(const std::string& stream, const std::string& got) {
    std::string expected = origin_form(stream);
    size_t taken_out = stream.size() - expected.size();
    if (got != expected.substr(0, block_end(stream) - taken_out))
        fail("the origin did not get the header block as the client sent it");
}

// A served request: the origin got the header block, the client the reply byte for byte, and
// the log holds the five items with the credential values left out.
void check_served(const FuzzSetup& setup, const std::string& stream, int peer) {
    size_t n = 0;
    const char* received = wait_for_origin(&n);
    // Bytes behind a NUL are not forwarded, so the stream itself is no model then.
    if (stream.find('\0') != std::string::npos)
        return;
    std::string got(received, n);
    check_forwarded(stream, got);
    if (read_to_end(peer) != ORIGIN_REPLY)
        fail("the client did not get the reply byte for byte");
    std::string log =
        first_read(stream) + connect_line(setup.origin_port) + redacted(got) + ORIGIN_REPLY;
    if (read_log(setup.log_fd) != as_logged(log))
        fail("the log does not hold what passed");
}

// A request that loops back: the 403 page, and a log of the request line and the connect line
// (to the port asked for) alone.
void check_refused(const FuzzSetup& setup, const std::string& stream, unsigned port, int peer) {
    if (read_to_end(peer) != LOOP_PAGE)
        fail("a request that loops back did not get the 403 page");
    if (read_log(setup.log_fd) != as_logged(first_text(stream) + connect_line(port)))
        fail("the log of a refused request holds more than its request and connect lines");
}

// Whether the path's first segment, behind any slashes, may name a hop in the request line's
// first read: a colon ends its host, or the read ends inside it. Only then may the request be
// refused when the target is this machine.
bool path_names_a_hop(const std::string& stream) {
    std::string line = first_text(stream);
    size_t host =
        std::min(line.find_first_not_of('/', line.find('/', line.find("origin:"))), line.size());
    size_t end = std::min(line.find_first_of(HOST_END, host), line.size());
    return (end < line.size() && line[end] == ':') || end == MAX_PIECE;
}

// The kind decides the outcome: the proxy's own port is refused, a path naming a hop of this
// machine may be, and everything else reaches the origin.
void check_outcome(const FuzzSetup& setup, const std::string& stream, int kind, int status,
                   int peer) {
    bool may_loop = kind == OPEN_PATH_KIND && path_names_a_hop(stream);
    if (kind == LOOPING_KIND && status != 403)
        fail("a request to the proxy itself was not refused with 403");
    if (status == 403 && kind != LOOPING_KIND && !may_loop)
        fail("a request whose path names no host:port was refused as a loop");
    if (status != 200 && status != 403)
        fail(("a request to the origin ended with " + std::to_string(status)).c_str());
    if (status == 403)
        check_refused(setup, stream, kind == LOOPING_KIND ? OWN_PORT : setup.origin_port, peer);
    else
        check_served(setup, stream, peer);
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
    SocketPair client = open_client(stream);
    empty_memory_log();
    ConnectionRecord record{
        htonl(INADDR_LOOPBACK), client.end[0], setup.log_fd, 0, OWN_PORT, nullptr};
    int status = handle_connection(record);
    check_outcome(setup, stream, kind, status, client.end[1]);
    close_pair(client);
    return 0;
}
