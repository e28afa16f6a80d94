// Carries a request's body to its server and the reply back to the client, both at once.
#include "connection/relay.hpp"

#include "connection/context.hpp"
#include "connection/reply_head.hpp"
#include "output/status_text.hpp"
#include "platform/clock.hpp"
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned SPLICE_FLAGS = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
constexpr int SERVER = 0;
constexpr int CLIENT = 1;

// One direction: a chunk read from one side and not yet written whole to the other. A flow that
// goes to no log moves, once a first full chunk has passed, through a pipe inside the system
// instead (used then counts the bytes in the pipe, and sent stays 0).
struct Flow {
    char bytes[RELAY_CHUNK];
    size_t used;
    size_t sent;
    bool open;        // the side it reads from may still send
    bool dropped;     // the side it writes to takes no more: what comes is read and let go
    bool filled;      // the last read filled the chunk: more is likely to follow at once
    bool failed;      // the side it reads from failed (a reset), rather than ending its stream
    int pipe_ends[2]; // -1 while the flow copies
    unsigned long long taken;     // bytes read from its side
    unsigned long long delivered; // bytes written to the other
};

struct Relay {
    int sockets[2];
    int log_fd;
    Flow down;      // server to client
    Flow up;        // client to server, the request body
    ReplyHead head; // the reply's head as it passes
    RelayLimits limits;
    long client_deadline_ms; // when a client that takes nothing of the reply is given up
    long idle_deadline_ms;   // when the relay ends if nothing moves
    bool client_failed;      // the client's connection failed, or it took nothing for its limit
    bool silenced;           // nothing moved for the idle limit
};

// The worker stack's budget (platform/limits.hpp) counts a chunk for each direction.
static_assert(sizeof(Relay) < (RELAY_DIRECTIONS + 1) * RELAY_CHUNK,
              "the relay holds more on the stack than the worker stack's budget counts");

bool is_waiting(const Flow& flow) {
    return flow.sent < flow.used;
}

bool is_retry(ssize_t n) {
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

bool is_spliced(const Flow& flow) {
    return flow.pipe_ends[0] >= 0;
}

// Reads into the chunk, or into the pipe. While the reply's head is read, the bytes land behind
// the room that its rewriting may need, at *at. Returns what the read gave.
ssize_t read_side(Relay* relay, Flow* flow, int from, size_t* at) {
    *at = 0;
    if (is_spliced(*flow))
        return splice(from, nullptr, flow->pipe_ends[1], nullptr, SPLICE_CHUNK, SPLICE_FLAGS);
    if (flow == &relay->down && !reply_head_over(relay->head))
        *at = REPLY_HEAD_ROOM;
    return recv(from, flow->bytes + *at, sizeof flow->bytes - *at, MSG_DONTWAIT);
}

// Reads the next chunk of a flow whose last one is gone. Returns false when the side failed.
// What the reply's head still holds when the server ends or fails goes to the client then.
bool read_flow(Relay* relay, Flow* flow, int from) {
    size_t at = 0;
    ssize_t n = read_side(relay, flow, from, &at);
    if (is_retry(n))
        return true;
    bool reply = flow == &relay->down;
    if (n <= 0) {
        flow->open = false;
        flow->failed = flow->failed || n < 0;
        if (reply && !is_spliced(*flow)) {
            flow->used = release_reply_head(&relay->head, flow->bytes, relay->log_fd);
            flow->sent = 0;
        }
        return n == 0;
    }
    flow->taken += static_cast<unsigned long long>(n);
    if (flow->dropped)
        return true;
    flow->filled = static_cast<size_t>(n) == sizeof flow->bytes - at;
    flow->used = static_cast<size_t>(n);
    flow->sent = 0;
    if (at > 0)
        flow->used = pass_reply_bytes(&relay->head, flow->bytes, at, flow->used, relay->log_fd);
    else if (!is_spliced(*flow))
        log_write(relay->log_fd, flow->bytes, flow->used);
    return true;
}

// Writes what the receiving side takes now. Returns false when the write failed.
bool write_flow(Flow* flow, int to) {
    if (is_spliced(*flow)) {
        ssize_t n = splice(flow->pipe_ends[0], nullptr, to, nullptr, flow->used, SPLICE_FLAGS);
        if (n > 0) {
            flow->used -= static_cast<size_t>(n);
            flow->delivered += static_cast<unsigned long long>(n);
        }
        return n > 0 || is_retry(n);
    }
    ssize_t n =
        send(to, flow->bytes + flow->sent, flow->used - flow->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (is_retry(n))
        return true;
    if (n <= 0)
        return false;
    flow->sent += static_cast<size_t>(n);
    flow->delivered += static_cast<unsigned long long>(n);
    return true;
}

// The pipe's calls do not wait; the sockets' must not either, so they stop blocking for the
// rest of the relay (nothing after it waits on them). Without a pipe the flow goes on copying.
void start_splicing(Flow* flow, const int sockets[2]) {
    if (pipe2(flow->pipe_ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        flow->pipe_ends[0] = flow->pipe_ends[1] = -1;
        return;
    }
    fcntl(flow->pipe_ends[1], F_SETPIPE_SZ, static_cast<int>(SPLICE_CHUNK));
    for (int i = 0; i < 2; ++i)
        fcntl(sockets[i], F_SETFL, fcntl(sockets[i], F_GETFL) | O_NONBLOCK);
}

void stop_splicing(Flow* flow) {
    if (!is_spliced(*flow))
        return;
    close(flow->pipe_ends[0]);
    close(flow->pipe_ends[1]);
    flow->pipe_ends[0] = flow->pipe_ends[1] = -1;
}

// What to wait for on a socket: input while the flow it feeds is free, room while the flow
// that it takes holds a chunk.
short wanted_events(const Flow& feeds, const Flow& takes) {
    short events = 0;
    if (feeds.open && !is_waiting(feeds))
        events |= POLLIN;
    if (is_waiting(takes))
        events |= POLLOUT;
    return events;
}

bool reports(short revents, short events, short wanted) {
    return (events & wanted) != 0 && (revents & (wanted | POLLHUP | POLLERR)) != 0;
}

// A server that no longer takes the body still has its reply relayed; the rest of the body is
// read and let go, so that the client is not reset while it sends.
void serve_server(Relay* relay, const pollfd& server) {
    int socket = relay->sockets[SERVER];
    if (reports(server.revents, server.events, POLLIN))
        read_flow(relay, &relay->down, socket);
    // A chunk just read is written at once: the other side has room far more often than not.
    Flow& up = relay->up;
    if (is_waiting(up) && !write_flow(&up, socket)) {
        // A reset that the write met is the server's failure; the next read no longer tells it.
        if (errno == ECONNRESET)
            relay->down.failed = true;
        // What the pipe holds would never leave it: the rest is read and let go by copying.
        stop_splicing(&up);
        up.dropped = true;
        up.used = up.sent = 0;
        return;
    }
    // A body that filled a chunk is big: the rest goes through a pipe, unless it is logged.
    if (!is_waiting(up) && up.filled && relay->log_fd == -1 && !is_spliced(up) && !up.dropped)
        start_splicing(&up, relay->sockets);
}

// False when the client's connection has failed: the relay ends at once. The client is watched
// for that also while nothing is to be read from it or written to it.
bool serve_client(Relay* relay, const pollfd& client) {
    if (client.events == 0 && (client.revents & (POLLHUP | POLLERR)) != 0)
        return false;
    if (reports(client.revents, client.events, POLLIN) && !read_flow(relay, &relay->up, client.fd))
        return false;
    if (!is_waiting(relay->down))
        return true;
    Flow& down = relay->down;
    size_t before = down.used - down.sent;
    if (!write_flow(&down, client.fd))
        return false;
    if (down.used - down.sent != before)
        relay->client_deadline_ms = now_ms() + relay->limits.client_stall_ms;
    if (is_waiting(down))
        return true;
    // A reply that filled a chunk is big: the rest goes through a pipe, unless it is logged or
    // its head is still read.
    if (down.filled && relay->log_fd == -1 && !is_spliced(down) && reply_head_over(relay->head))
        start_splicing(&down, relay->sockets);
    // The server's next bytes, or its end, have often come with the last ones: taken now, they
    // save a wait.
    if (down.open)
        read_flow(relay, &down, relay->sockets[SERVER]);
    return true;
}

unsigned long long moved(const Relay& relay) {
    return relay.down.taken + relay.down.delivered + relay.up.taken + relay.up.delivered;
}

// A client that took nothing of the reply for its limit is given up. When nothing has moved for
// the idle limit, the server is given up: what the head holds still goes to the client, then
// the relay ends.
bool time_out(Relay* relay, bool was_waiting) {
    long now = now_ms();
    if (was_waiting && now >= relay->client_deadline_ms) {
        relay->client_failed = true;
        return false;
    }
    if (now < relay->idle_deadline_ms)
        return true;
    relay->silenced = true;
    relay->idle_deadline_ms = LONG_MAX;
    Flow& down = relay->down;
    down.open = false;
    if (!is_waiting(down) && !is_spliced(down)) {
        down.used = release_reply_head(&relay->head, down.bytes, relay->log_fd);
        down.sent = 0;
        relay->client_deadline_ms = now + relay->limits.client_stall_ms;
    }
    return true;
}

// Waits for either side and moves what can move. False once the relay is over.
bool relay_round(Relay* relay) {
    if (!relay->down.open && !is_waiting(relay->down))
        return false;
    bool was_waiting = is_waiting(relay->down);
    pollfd sides[2] = {
        {relay->sockets[SERVER], wanted_events(relay->down, relay->up), 0},
        {relay->sockets[CLIENT], wanted_events(relay->up, relay->down), 0},
    };
    // A server that is waited for in neither direction is left out, so that its end or its
    // failure cannot wake the wait again and again while the client takes the rest.
    if (sides[SERVER].events == 0)
        sides[SERVER].fd = -1;
    long deadline = relay->idle_deadline_ms;
    if (was_waiting)
        deadline = std::min(deadline, relay->client_deadline_ms);
    int ready =
        poll(sides, 2, static_cast<int>(std::clamp(deadline - now_ms(), 0L, long{INT_MAX})));
    if (ready < 0) {
        relay->client_failed = errno != EINTR;
        return !relay->client_failed;
    }
    if (ready == 0)
        return time_out(relay, was_waiting);
    unsigned long long before = moved(*relay);
    serve_server(relay, sides[SERVER]);
    if (!was_waiting && is_waiting(relay->down))
        relay->client_deadline_ms = now_ms() + relay->limits.client_stall_ms;
    relay->client_failed = !serve_client(relay, sides[CLIENT]);
    if (moved(*relay) != before && !relay->silenced)
        relay->idle_deadline_ms = now_ms() + relay->limits.idle_ms;
    return !relay->client_failed;
}

// The chunks are left as they are: only what a read stores in them is ever used.
void open_flow(Flow* flow) {
    flow->used = flow->sent = 0;
    flow->open = true;
    flow->dropped = flow->filled = flow->failed = false;
    flow->pipe_ends[0] = flow->pipe_ends[1] = -1;
    flow->taken = flow->delivered = 0;
}

// A server that reset after its announced length had all gone through sent a whole reply.
bool reply_whole(const Relay& relay) {
    const ReplyHead& head = relay.head;
    long long body = static_cast<long long>(relay.down.delivered) - head.body_start;
    return head.announced >= 0 && head.body_start >= 0 && body >= head.announced;
}

// A reply that broke off after it began cannot be told with a page: the client's connection is
// reset, so that it does not take what it got for whole. A server that fell silent before any
// byte of a reply reached the client gets the page of a server with no answer.
Outcome judge(const Relay& relay) {
    bool begun = relay.down.delivered > 0;
    if (relay.client_failed)
        return over_without_page(Status::OK, ClientClose::CLOSE);
    if (relay.silenced)
        return begun ? over_without_page(Status::GATEWAY_TIMEOUT, ClientClose::RESET)
                     : refusal(Refused::NO_ANSWER);
    if (!begun)
        return over_without_page(Status::BAD_GATEWAY, ClientClose::CLOSE);
    // A client that was sending a body and has not ended it may still be sending.
    ClientClose close = ClientClose::CLOSE;
    if (relay.up.open && (relay.up.dropped || relay.up.taken > 0))
        close = ClientClose::LINGER;
    if (!relay.down.failed || reply_whole(relay))
        return over_without_page(Status::OK, close);
    return over_without_page(Status::BAD_GATEWAY, ClientClose::RESET);
}

} // namespace

Outcome relay_response(ConnectionContext* connection) {
    Relay relay;
    relay.sockets[SERVER] = connection->server_socket;
    relay.sockets[CLIENT] = connection->record.client_socket;
    relay.log_fd = connection->record.log_fd;
    relay.limits = connection->limits.relay;
    relay.client_deadline_ms = 0;
    relay.idle_deadline_ms = now_ms() + relay.limits.idle_ms;
    relay.client_failed = relay.silenced = false;
    open_flow(&relay.down);
    open_flow(&relay.up);
    relay.up.dropped = connection->drop_request;
    begin_reply_head(&relay.head);
    while (relay_round(&relay)) {
    }
    stop_splicing(&relay.down);
    stop_splicing(&relay.up);
    return judge(relay);
}
