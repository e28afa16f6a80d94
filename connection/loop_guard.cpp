// Tells whether a request's target is this proxy's own listener.
#include "connection/loop_guard.hpp"

#include "server/slot_table.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t LOOPBACK_NET = 0x7F000000u;
constexpr uint32_t LOOPBACK_MASK = 0xFF000000u;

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

} // namespace

bool targets_this_proxy(uint32_t address, uint16_t port) {
    if (ntohs(port) != listening_port)
        return false;
    uint32_t host = ntohl(address);
    return host == INADDR_ANY || (host & LOOPBACK_MASK) == LOOPBACK_NET ||
           is_interface_address(address);
}
