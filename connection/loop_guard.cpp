// Tells whether a request would come back to this proxy, directly or through another one here.
#include "connection/loop_guard.hpp"

#include "connection/line_reader.hpp"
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

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The host of the path's first segment when that segment has the shape host:port, with a digit
// behind the colon; false for any other path, which is then never looked up.
bool first_segment_host(const char* line, const RequestTarget& target, char (&name)[LINE_SIZE]) {
    if (target.root_path)
        return false;
    int host = target.path_start + 1;
    int end = end_of_host(line, host, static_cast<int>(strnlen(line, LINE_SIZE)));
    if (end == host || line[end] != ':' || !is_digit(line[end + 1]))
        return false;
    memcpy(name, line + host, static_cast<size_t>(end - host));
    name[end - host] = '\0';
    return true;
}

} // namespace

// The cheap tests come first: an ordinary request costs no probe of the interfaces, and a
// host:port segment is looked up (perhaps through DNS) only when the target is this machine.
bool loops_back(const char* line, const RequestTarget& target, uint16_t listening_port) {
    if (ntohs(target.server_port) == listening_port)
        return is_this_machine(target.server_address);
    char name[LINE_SIZE];
    if (!first_segment_host(line, target, name) || !is_this_machine(target.server_address))
        return false;
    uint32_t address = 0;
    return resolve_host(name, &address) && is_this_machine(address);
}
