// libFuzzer target: a client's bytes through the request line parser and then the line reader,
// arriving in pieces of lengths that the input chooses.
#include "connection/context.hpp"
#include "connection/line_reader.hpp"
#include "connection/request_line.hpp"
#include "connection/request_target.hpp"
#include "fuzz/fuzz_check.hpp"
#include "support/line_source.hpp"
#include "support/log_text.hpp"
#include "support/socket_pair.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <semaphore.h>
#include <string>
#include <sys/socket.h>

namespace {

// Each read stores at most this many bytes, so the terminator always fits.
constexpr size_t MAX_PIECE = LINE_SIZE - 1;
// A shorter request line is refused as a bad request.
constexpr int MIN_REQUEST_LINE = 4;

// The length that a read of the piece reports: the bytes before its first NUL.
int text_length(const uint8_t* piece, size_t length) {
    const void* nul = memchr(piece, '\0', length);
    return static_cast<int>(nul == nullptr ? length : static_cast<const uint8_t*>(nul) - piece);
}

// A read may end with a full buffer, behind a line feed, or where the input ends.
bool may_stop(const uint8_t* rest, size_t taken, size_t size) {
    return taken == MAX_PIECE || taken == size || (taken > 0 && rest[taken - 1] == '\n');
}

// What one read took from the rest of the input, found from its buffer alone, and checked
// against what holds for every read whatever the pieces: the buffer holds the bytes as they came
// with zeros behind them, no more than fit; it stopped only where a read may stop, and not behind
// a line feed; the result is the length of the text before the first NUL. Up to `cuts` bytes may
// read as NUL in the buffer, zeroed by the caller since.
size_t check_read(const char* line, int n, const uint8_t* rest, size_t size, int cuts) {
    size_t shown = LINE_SIZE;
    while (shown > 0 && line[shown - 1] == '\0')
        --shown;
    if (shown > MAX_PIECE || shown > size)
        fail("a read holds more than fits or than was sent");
    for (size_t i = 0; i < shown; ++i)
        if (line[i] != static_cast<char>(rest[i]) && !(line[i] == '\0' && cuts-- > 0))
            fail("the buffer does not hold the bytes as they came");
    if (shown > 1 && memchr(rest, '\n', shown - 1) != nullptr)
        fail("a read went on behind a line feed");
    // NULs behind what the buffer shows look like the zeros of the cleared buffer; the read took
    // them up to where it stopped.
    size_t taken = shown;
    while (!may_stop(rest, taken, size)) {
        if (rest[taken] != 0 && cuts-- <= 0)
            fail("a read stopped before a line feed, a full buffer or the end of the input");
        ++taken;
    }
    if (n != text_length(rest, taken))
        fail("a read's result is not the length of the text before its first NUL");
    return taken;
}

constexpr char WHITE_SPACE[] = " \t\r\n\v\f";

// Where the request target begins: behind the method and the white space after it.
size_t target_start(const std::string& line) {
    size_t method_end = std::min(line.find_first_of(WHITE_SPACE), line.size());
    return std::min(line.find_first_not_of(WHITE_SPACE, method_end), line.size());
}

// Where the authority of a target that the proxy serves (an "http:" URL or a path) begins, or
// npos for a target of another kind.
size_t served_authority(const std::string& line) {
    size_t authority = target_authority(line);
    size_t scheme = target_start(line);
    bool served = authority != std::string::npos &&
                  (line[scheme] == '/' || lower_case(line.substr(scheme, 5)) == "http:");
    return served ? authority : std::string::npos;
}

// Whether the target that the proxy serves holds an '@' in its authority within the text read;
// then *start is where that authority begins.
bool names_user_information(const std::string& line, size_t* start) {
    size_t authority = served_authority(line);
    if (authority == std::string::npos)
        return false;
    *start = authority;
    size_t end = authority_end(line, authority);
    return line.find('@', authority) < end;
}

// The port text between the colon and the end of the authority, read as atoi reads it (a sign,
// then digits; no blank can stand in it), keeping the low 16 bits.
uint16_t port_value(const std::string& text) {
    size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    unsigned value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = (value * 10 + static_cast<unsigned>(text[i] - '0')) & 0xFFFFu;
    return static_cast<uint16_t>(!text.empty() && text[0] == '-' ? (0x10000u - value) : value);
}

// A served target as the end of its authority tells it: the host ends at the authority's first
// colon and the port is read from there to the end; the path begins at the end, a query there
// going on behind a "/", a fragment there dropped up to the next white space.
struct AuthorityModel {
    bool cut; // the authority, or a fragment behind it, reaches the end of a line that goes on
    uint16_t port;
    std::string sent; // the request line as its server gets it
};

AuthorityModel model_authority(const std::string& line, size_t authority, bool goes_on) {
    size_t end = authority_end(line, authority);
    size_t colon = line.find(':', authority);
    AuthorityModel model{};
    model.port = colon < end ? port_value(line.substr(colon + 1, end - colon - 1)) : 80;
    size_t path = end;
    if (end < line.size() && line[end] == '#')
        path = std::min(line.find_first_of(WHITE_SPACE, end), line.size());
    model.cut = goes_on && path == line.size();
    size_t method_end = target_start(line);
    size_t first_letter = std::min(
        line.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), method_end);
    bool own_slash = end < line.size() && line[end] == '/';
    model.sent = line.substr(first_letter, method_end - first_letter) + (own_slash ? "" : "/") +
                 line.substr(path);
    return model;
}

std::string html_text(const std::string& text) {
    std::string html;
    for (char c : text) {
        switch (c) {
        case '&':
            html += "&amp;";
            break;
        case '<':
            html += "&lt;";
            break;
        case '>':
            html += "&gt;";
            break;
        case '"':
            html += "&quot;";
            break;
        default:
            html += c;
        }
    }
    return html;
}

} // namespace

namespace {

// A refused request gets the page of its status and a served one nothing; 400 is for lines
// shorter than four bytes, and for a first read that ends inside the target (goes_on).
void check_answer(int status, int length, bool goes_on, const std::string& sent) {
    if (status != 200 && status != 400 && status != 404 && status != 503)
        fail("the parser returned a status of its own");
    if (length < MIN_REQUEST_LINE && status != 400)
        fail("a line of fewer than four bytes is not a bad request");
    if (status == 400 && length >= MIN_REQUEST_LINE && !goes_on)
        fail("a bad request is one of fewer than four bytes or one cut by the read");
    std::string head = "HTTP/1.0 " + std::to_string(status) + " ";
    if (status == 200 ? !sent.empty() : sent.rfind(head, 0) != 0)
        fail("the client did not get the page of the status");
}

// User information is refused before any lookup, whatever stands before its '@', and its 404
// page shows the line only up to where the authority begins.
void check_user_information(const std::string& line, int status, const std::string& page) {
    size_t start = 0;
    if (static_cast<int>(line.size()) < MIN_REQUEST_LINE || !names_user_information(line, &start))
        return;
    if (status != 404)
        fail("a target with user information was not refused with 404");
    std::string end = "Server not found: " + html_text(line.substr(0, start)) + "\n</body>";
    if (page.find(end) == std::string::npos)
        fail("the 404 page of user information shows more than the line before the authority");
}

// A served request's indices lie inside the line and in order, or the worker would send
// bytes from outside it.
void check_target(int status, int length, const RequestTarget& target) {
    if (status == 200 && !(0 <= target.method_end && target.method_end <= target.path_start &&
                           target.path_start <= length))
        fail("the target's indices lie outside the line");
}

// A served target without user information goes to the port within its authority, and its
// server gets the path from where the authority ends; it is refused as a bad request exactly
// when the authority or a fragment right behind it runs on past the bytes read.
void check_authority(const std::string& text, bool goes_on, int status, const char* line,
                     const RequestTarget& target) {
    size_t authority = served_authority(text);
    if (text.size() < static_cast<size_t>(MIN_REQUEST_LINE) || authority == std::string::npos ||
        text.find('@', authority) < authority_end(text, authority))
        return;
    AuthorityModel model = model_authority(text, authority, goes_on);
    if (model.cut != (status == 400))
        fail("a bad request is not one whose authority or fragment runs past the bytes read");
    if (status != 200)
        return;
    if (target.port != model.port)
        fail("the port is not the one read within the authority");
    TextBuilder origin{};
    append_origin_form(&origin, line, static_cast<int>(text.size()), target);
    if (std::string(origin.bytes, origin.used) != model.sent)
        fail("the server would not get the path from where the authority ends");
}

// The header loop reads on where the parser stopped until a read finds the end of the stream:
// joined, the reads give back every byte that the client sent, once and in order.
void check_remaining_reads(int socket, const uint8_t* data, size_t size) {
    char line[LINE_SIZE];
    for (;;) {
        int n = recv_line(plain_source(socket), line, LINE_SIZE).length;
        size_t taken = check_read(line, n, data, size, 0);
        if (taken == 0)
            return;
        data += taken;
        size -= taken;
    }
}

} // namespace

namespace {

// The longest piece; a little more than one read, so that a piece can end a line and begin
// the next.
constexpr unsigned MAX_FEED_PIECE = LINE_SIZE;

// What the reader reads and checks; the feeder sets it before posting job_ready, and touches
// none of it but its own end of the pair until job_done.
struct Job {
    const uint8_t* data;
    size_t size;
    SocketPair pair; // the code under test reads from end[0], the feeder writes into end[1]
};

Job job;
sem_t job_ready;
sem_t job_done;

// The checks hold whatever the piece boundaries: the reader takes the same bytes either way.
void read_and_check(const Job& input) {
    int client = input.pair.end[0];
    int log_fd = empty_memory_log();
    ConnectionContext connection;
    begin_context(&connection, {0, client, log_fd, 0, nullptr, nullptr});
    Outcome outcome = parse_request_line(&connection);
    int status = outcome.over ? answer_refusal(client, outcome) : 200;
    const char* line = connection.line;
    int length = connection.length;
    const RequestTarget& target = connection.target;
    // A 404 leaves the line cut behind the host name, for its error page.
    size_t first = check_read(line, length, input.data, input.size, status == 404 ? 1 : 0);
    std::string text(reinterpret_cast<const char*>(input.data), static_cast<size_t>(length));
    // The read filled the buffer without a line feed: the line goes on behind it.
    bool goes_on =
        first == MAX_PIECE && input.data[first - 1] != '\n' && static_cast<size_t>(length) == first;
    if (read_log(log_fd) != as_logged(logged_request_line(text, goes_on)))
        fail("the log does not hold the request line as read");
    // The parser has sent all it sends to the client: an error page or nothing.
    shutdown(client, SHUT_WR);
    std::string page = read_to_end(input.pair.end[1]);
    check_answer(status, length, goes_on, page);
    check_user_information(text, status, page);
    check_target(status, length, target);
    check_authority(text, goes_on, status, line, target);
    check_remaining_reads(client, input.data + first, input.size - first);
}

void wait_for(sem_t* semaphore) {
    while (sem_wait(semaphore) != 0 && errno == EINTR) {
    }
}

// The code under test runs here, on a thread that blocks libFuzzer's alarm: the line reader's
// poll, which waits for each piece, would end early when the alarm broke it off.
void* run_reader(void*) {
    for (;;) {
        wait_for(&job_ready);
        read_and_check(job);
        sem_post(&job_done);
    }
}

bool start_reader() {
    if (sem_init(&job_ready, 0, 0) != 0 || sem_init(&job_done, 0, 0) != 0 ||
        !start_thread(run_reader))
        fail("no reader thread");
    return restart_after_alarm();
}

// Sends the bytes in pieces of 1 to MAX_FEED_PIECE bytes, their lengths drawn from the seed, each
// only once the reader has taken all before it, so that its reads meet lines in parts. Then ends
// the stream.
void feed_in_pieces(const Job& input, uint8_t seed) {
    unsigned state = seed;
    for (size_t at = 0; at < input.size;) {
        size_t length = std::min<size_t>(input.size - at, 1 + state % MAX_FEED_PIECE);
        // A full-period sequence over the byte values, so that every seed meets every length.
        state = (state * 5 + 3) & 0xFFu;
        wait_until_taken(input.pair.end[0]);
        if (!write_whole(input.pair.end[1], input.data + at, length))
            fail("a piece did not reach the client's socket");
        at += length;
    }
    shutdown(input.pair.end[1], SHUT_WR);
}

} // namespace

// The input's first byte seeds the piece lengths; the client sends the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start_reader();
    (void)started;
    uint8_t seed = size > 0 ? data[0] : 0;
    size_t skipped = size > 0 ? 1 : 0;
    job = {data + skipped, size - skipped, make_socket_pair()};
    sem_post(&job_ready);
    feed_in_pieces(job, seed);
    wait_for(&job_done);
    close_pair(job.pair);
    return 0;
}
