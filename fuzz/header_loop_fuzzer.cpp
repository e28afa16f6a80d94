// libFuzzer target: header lines through handle_connection's header loop, its log copy and relay,
// and the same bytes through the reply head's reader in pieces of several sizes.
#include "connection/connection_record.hpp"
#include "connection/context.hpp"
#include "connection/header_block.hpp"
#include "connection/header_field.hpp"
#include "connection/line_reader.hpp"
#include "connection/reply_head.hpp"
#include "connection/worker.hpp"
#include "fuzz/fake_origin.hpp"
#include "fuzz/fuzz_check.hpp"
#include "support/error_page_text.hpp"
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
#include <vector>

namespace {

constexpr size_t REQUEST_LINE_SIZE = 160;
// The port that the proxy is made to believe it listens on, so a request to it gets the 403.
constexpr uint16_t OWN_PORT = 1;
constexpr int REQUEST_KINDS = 4;
constexpr int OPEN_PATH_KIND = 1;
constexpr int LOOPING_KIND = 3;
// The most bytes one read of the line reader takes.
constexpr size_t MAX_PIECE = LINE_SIZE - 1;
// The longest known name and the byte that ends it.
constexpr size_t LONGEST_NAME = sizeof "Proxy-Authorization";
constexpr char REDACTED_VALUE[] = ": [redacted]";
constexpr char REDACTED[] = "[redacted]";
constexpr char BLANKS[] = " \t";
const std::string LOOP_PAGE = error_page(403, "Forbidden", "Request loops back to this proxy");
const std::string CUT_PAGE = error_page(400, "Bad request", "Bad request");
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

// Text of the request or its header lines as the log shows it: the URLs' user information out.
std::string scrubbed(const std::string& text) {
    return logged_text(text, std::string::npos, false);
}

std::string line_end(const std::string& line) {
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
        return "\r\n";
    return !line.empty() && line.back() == '\n' ? "\n" : "";
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_control(char c) {
    return (c >= 0x01 && c <= 0x1F && c != '\n') || c == 0x7F;
}

// What a header line is to the proxy, read as a reader that trims blanks reads it: a known name
// behind the leading blanks, ended by a blank, a control byte, a colon or the line's end, names
// the field. *shown is where the log copy of a credential line puts ": [redacted]": at the
// colon when blanks and control bytes alone stand between it and the name, else behind the
// name; *decided is the last byte that the kind and that place depend on.
enum class Kind { ORDINARY, CREDENTIAL, HOP_BY_HOP };

// Proxy credentials go no further than the proxy, as its connection lines do.
const std::pair<const char*, Kind> FIELDS[] = {
    {"Authorization", Kind::CREDENTIAL},    {"Cookie", Kind::CREDENTIAL},
    {"Connection", Kind::HOP_BY_HOP},       {"Keep-Alive", Kind::HOP_BY_HOP},
    {"Proxy-Connection", Kind::HOP_BY_HOP}, {"Proxy-Authorization", Kind::HOP_BY_HOP},
};

bool names(const std::string& line, size_t start, const char* field) {
    size_t end = start + strlen(field);
    return line.size() > end && strncasecmp(line.c_str() + start, field, strlen(field)) == 0 &&
           (line[end] == ':' || line[end] == '\n' || is_blank(line[end]) || is_control(line[end]));
}

Kind named_kind(const std::string& line, size_t* shown, size_t* decided) {
    size_t start = std::min(line.find_first_not_of(BLANKS), line.size());
    *decided = start + LONGEST_NAME;
    for (const auto& [field, kind] : FIELDS) {
        if (!names(line, start, field))
            continue;
        size_t end = start + strlen(field);
        size_t after = end;
        while (after < line.size() && (is_blank(line[after]) || is_control(line[after])))
            ++after;
        *shown = after < line.size() && line[after] == ':' ? after : end;
        *decided = std::max(*decided, after);
        return kind;
    }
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

// A line whose kind the proxy could only tell from bytes past its limit is left to the proxy's
// own judgement: the model claims nothing about it.
bool beyond_the_model(const std::string& line) {
    size_t shown = 0;
    size_t decided = 0;
    named_kind(line, &shown, &decided);
    return decided >= LINE_HEAD_LIMIT;
}

// The line as the origin and the log get it; the field's kind carries over to the lines that
// continue it.
void shown_line(const std::string& line, Kind* field, std::string* at_origin, std::string* logged) {
    size_t colon = 0;
    size_t decided = 0;
    Kind kind = named_kind(line, &colon, &decided);
    bool continuation = kind == Kind::ORDINARY && is_blank(line[0]);
    if (!continuation)
        *field = kind;
    if (*field == Kind::HOP_BY_HOP)
        return;
    *at_origin = line;
    if (*field == Kind::ORDINARY)
        *logged = scrubbed(line);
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
        return Expected{false, true, stream.size(), "", "", sent, scrubbed(sent)};
    }
    size_t at = request_end + 1;
    Expected expected{false, true, at, origin_form(stream.substr(0, at)), "", "", ""};
    expected.log = scrubbed(expected.origin);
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

namespace {

// A reply whose head holds planted secrets before the input's bytes: a cookie and user
// information of several schemes in field values.
const std::string PLANTED_HEAD = "HTTP/1.1 200 OK\r\nSet-Cookie: a=PLANTED\r\n"
                                 "Location: http://u:PLANTED@h/\r\nLink: <ftp://PLANTED@f/>\r\n"
                                 "X: y, git+ssh://PLANTED@g/x\r\n";
constexpr char PLANTED[] = "PLANTED";

struct ReplySeen {
    std::string at_client;
    std::string log;
};

// The reply through the reply-head reader in pieces of the given size, as the relay's reads
// would bring it, then ended as a server's end would.
ReplySeen pass_reply(const std::string& reply, size_t piece) {
    int log_fd = empty_memory_log();
    ReplyHead head;
    begin_reply_head(&head);
    std::vector<char> chunk(REPLY_HEAD_ROOM + piece);
    ReplySeen seen;
    for (size_t at = 0; at < reply.size(); at += piece) {
        size_t n = std::min(piece, reply.size() - at);
        reply.copy(chunk.data() + REPLY_HEAD_ROOM, n, at);
        size_t out = pass_reply_bytes(&head, chunk.data(), REPLY_HEAD_ROOM, n, log_fd);
        seen.at_client.append(chunk.data(), out);
    }
    seen.at_client.append(chunk.data(), release_reply_head(&head, chunk.data(), log_fd));
    seen.log = read_log(log_fd);
    return seen;
}

size_t occurrences(const std::string& text, const char* word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// However the reply is split into reads, the client and the log get the same bytes, and no
// planted secret reaches the log.
void check_reply_head(const std::string& input, uint8_t seed) {
    std::string reply = PLANTED_HEAD + input;
    ReplySeen whole = pass_reply(reply, reply.size());
    for (size_t piece : {size_t{1}, size_t{3}, size_t{2} + seed % 13}) {
        ReplySeen split = pass_reply(reply, piece);
        if (split.at_client != whole.at_client)
            fail("a reply's head reached the client otherwise for another split");
        if (split.log != whole.log)
            fail("a reply's head reached the log otherwise for another split");
    }
    if (occurrences(whole.log, PLANTED) > occurrences(input, PLANTED))
        fail("a planted secret of the reply's head reached the log");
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
                            &setup.settings,        nullptr};
    ConnectionContext connection;
    begin_context(&connection, record);
    int status = static_cast<int>(handle_connection(&connection).status);
    check_outcome(setup, stream, kind, status, client.end[1]);
    close_pair(client);
    check_reply_head(std::string(reinterpret_cast<const char*>(data + 1), size - 1), data[0]);
    return 0;
}
