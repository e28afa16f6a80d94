// Refuses a request that would come back to this proxy, directly or through another one here.
#include "connection/loop_guard.hpp"

#include "connection/context.hpp"
#include "connection/line_reader.hpp"
#include "connection/request_target.hpp"
#include "connection/resolver.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t LOOPBACK_NET = 0x7F000000u;
constexpr uint32_t LOOPBACK_MASK = 0xFF000000u;
constexpr uint32_t MULTICAST_NET = 0xE0000000u;
constexpr uint32_t MULTICAST_MASK = 0xF0000000u;
constexpr uint32_t BROADCAST = 0xFFFFFFFFu;

// Only an address of one of this machine's interfaces can be bound to.
bool is_interface_address(uint32_t address) {
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    bool bound = bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    close(probe);
    return bound;
}

// The wildcard, loopback or a local interface. A datagram socket can be bound to a multicast
// group and to the broadcast address too, but no listener answers there.
bool is_this_machine(uint32_t address) {
    uint32_t host = ntohl(address);
    if ((host & MULTICAST_MASK) == MULTICAST_NET || host == BROADCAST)
        return false;
    return host == INADDR_ANY || (host & LOOPBACK_MASK) == LOOPBACK_NET ||
           is_interface_address(address);
}

// What the next hop makes of its target: a host and port that it connects to, anything else
// (a refused line, no port named, port 0), or a host or port that the bytes read end inside.
enum class NextHop { elsewhere, named, unknown };

// The next hop reads the text in the builder as its request line, which goes on behind it when
// goes_on tells so; the builder's zeros stand behind the text.
NextHop judge_next_hop(const TextBuilder& next, bool goes_on, RequestTarget* hop) {
    TargetReading reading = read_target(next.bytes, static_cast<int>(next.used), goes_on, hop);
    if (reading == TargetReading::runs_past_read)
        return NextHop::unknown;
    bool connects = reading == TargetReading::found && hop->names_port && hop->port != 0;
    return connects ? NextHop::named : NextHop::elsewhere;
}

// The next hop reads the request line as it is sent on.
NextHop read_next_hop(const char* line, const RequestTarget& target, TextBuilder* next,
                      RequestTarget* hop) {
    int n = static_cast<int>(strnlen(line, LINE_SIZE));
    append_origin_form(next, line, n, target);
    return judge_next_hop(*next, line_goes_on(line, n, LINE_SIZE), hop);
}

// The rest of a long request line reaches the next hop as it came, behind the origin form of its
// first piece: what of it has already arrived is looked at where it waits, without a wait for
// more, so that nothing of the client's is taken. A NUL in it would cut the header block there.
NextHop read_on(const ConnectionContext& connection, TextBuilder* next, RequestTarget* hop) {
    int room = NEXT_HOP_LINE_SIZE - 1 - connection.length;
    int rest = peek_line(connection.record.client_socket, next->bytes + next->used, room);
    next->used = strnlen(next->bytes, next->used + static_cast<size_t>(rest));
    bool ended = next->used > 0 && next->bytes[next->used - 1] == '\n';
    return judge_next_hop(*next, !ended, hop);
}

// The cheap tests come first: an ordinary request costs no probe of the interfaces, the rest of
// the line is looked at only when the first piece ends inside the next hop's target, and the
// next hop's host is looked up (perhaps through DNS) only when the target is this machine.
bool loops_back(const ConnectionContext& connection) {
    const char* line = connection.line;
    const RequestTarget& target = connection.target;
    if (target.port == connection.record.settings->listening_port)
        return is_this_machine(target.server_address);
    TextBuilder next{};
    RequestTarget hop{};
    NextHop kind = read_next_hop(line, target, &next, &hop);
    if (kind == NextHop::elsewhere || !is_this_machine(target.server_address))
        return false;
    if (kind == NextHop::unknown)
        kind = read_on(connection, &next, &hop);
    if (kind != NextHop::named)
        return kind == NextHop::unknown;
    next.bytes[hop.host_end] = '\0';
    uint32_t address = 0;
    return resolve_host(next.bytes + hop.host_start, &address) && is_this_machine(address);
}

} // namespace

Outcome guard_loop(ConnectionContext* connection) {
    return loops_back(*connection) ? refusal(Refused::LOOP) : GO_ON;
}
