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
#include <cstring>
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
constexpr int LOOPING_KIND = 3;
// The most bytes one read of the line reader takes.
constexpr size_t MAX_PIECE = LINE_SIZE - 1;
constexpr const char* SECRET_FIELDS[] = {"Authorization", "Proxy-Authorization", "Cookie"};
constexpr char REDACTED[] = ": [redacted]";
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
// CR LF, a target whose path and the rest the input writes, a path longer than one read (its
// rest reaches the header loop) and a request to the proxy's own port, refused with 403.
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

// The client's stream as the origin should get it: scheme, host and port taken out.
std::string origin_form(const std::string& stream) {
    size_t method_end = stream.find(' ') + 1;
    size_t path_start = stream.find('/', stream.find("origin:"));
    return stream.substr(0, method_end) + stream.substr(path_start);
}

// The length of the field name when the line is a credential line, else 0.
size_t secret_name_length(const std::string& line) {
    size_t colon = line.find(':');
    for (const char* field : SECRET_FIELDS)
        if (colon == strlen(field) && strncasecmp(field, line.data(), colon) == 0)
            return colon;
    return 0;
}

std::string line_end(const std::string& line) {
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
        return "\r\n";
    return !line.empty() && line.back() == '\n' ? "\n" : "";
}

// What the origin got, line by line as the log should show it: the request line whole, each
// credential line as its name, ": [redacted]" and its line end.
std::string redacted(const std::string& forwarded) {
    std::string shown;
    for (size_t start = 0; start < forwarded.size();) {
        size_t end = forwarded.find('\n', start);
        end = end == std::string::npos ? forwarded.size() : end + 1;
        std::string line = forwarded.substr(start, end - start);
        size_t name = start == 0 ? 0 : secret_name_length(line);
        shown += name == 0 ? line : line.substr(0, name) + REDACTED + line_end(line);
        start = end;
    }
    return shown;
}

} // namespace

namespace {

// Where the header block must end when every line fits one read: right after the first line of
// at most two bytes ending in a line feed (a lone LF, CR LF, any byte and LF), or at the end when
// no such line comes. npos when a longer line makes several reads of one line.
size_t short_line_block_end(const std::string& forward, size_t header_start) {
    for (size_t start = header_start; start < forward.size();) {
        size_t end = forward.find('\n', start);
        if (end == std::string::npos)
            return forward.size();
        size_t length = end + 1 - start;
        if (length > MAX_PIECE)
            return std::string::npos;
        if (length <= 2)
            return end + 1;
        start = end + 1;
    }
    return forward.size();
}

bool ends_with_empty_line(const std::string& bytes) {
    size_t n = bytes.size();
    return n >= 2 && bytes[n - 1] == '\n' &&
           (bytes[n - 2] == '\n' || (n >= 3 && bytes[n - 3] == '\n'));
}

// The origin gets the client's bytes unchanged but for the request line's scheme, host and
// port, at least the whole first read, and up to an empty line or the end of the input.
void check_forwarded(const std::string& stream, const std::string& got) {
    std::string expected = origin_form(stream);
    if (got.size() > expected.size() || expected.compare(0, got.size(), got) != 0)
        fail("the origin got bytes that the client never sent");
    if (got.size() + (stream.size() - expected.size()) < first_read(stream).size())
        fail("the origin did not get the request line");
    if (got.size() < expected.size() && !ends_with_empty_line(got))
        fail("the header block ended without an empty line");
    // A request line longer than one read starts the count of line ends afresh; no short model.
    if (first_read(stream).back() != '\n')
        return;
    size_t end = short_line_block_end(expected, expected.find('\n') + 1);
    if (end != std::string::npos && got.size() != end)
        fail("the header block did not end at its first empty line");
}

// A served request: the origin got the header block, the client the reply byte for byte, and
// the log holds the five items with the credential values left out.
void check_served(const FuzzSetup& setup, const std::string& stream, int status, int peer) {
    if (status != 200)
        fail(("a request to the origin ended with " + std::to_string(status)).c_str());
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

// A request to the proxy's own port: the 403 page, and a log of the request line and the
// connect line alone.
void check_refused(const FuzzSetup& setup, const std::string& stream, int status, int peer) {
    if (status != 403 || read_to_end(peer).rfind("HTTP/1.0 403 ", 0) != 0)
        fail("a request to the proxy itself was not refused with 403");
    if (read_log(setup.log_fd) != as_logged(first_read(stream) + connect_line(OWN_PORT)))
        fail("the log of a refused request holds more than its request and connect lines");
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
    if (kind == LOOPING_KIND)
        check_refused(setup, stream, status, client.end[1]);
    else
        check_served(setup, stream, status, client.end[1]);
    close_pair(client);
    return 0;
}
