// Name lookups for the unit tests and the fuzzers: a fixed table of loopback names, never DNS.
#include "connection/resolver.hpp"

#include "platform/number_text.hpp"

#include <arpa/inet.h>
#include <strings.h>

namespace {

struct KnownHost {
    const char* name;
    uint32_t address; // host byte order
};

constexpr KnownHost KNOWN_HOSTS[] = {
    {"localhost", 0x7F000001u},
    {"origin", 0x7F000001u},
    {"host", 0x7F000002u},
    {"www.example.test", 0x7F000003u},
};

} // namespace

// A host in numbers is taken first, as the real lookup takes it before asking any name service
// (255.255.255.255 included, which dotted notation refuses). Host names are matched without
// regard to case, as DNS does; anything else must be dotted notation.
bool resolve_host(const char* name, uint32_t* address) {
    in_addr numeric{};
    if (inet_aton(name, &numeric) != 0) {
        *address = numeric.s_addr;
        return true;
    }
    for (const KnownHost& host : KNOWN_HOSTS) {
        if (strcasecmp(host.name, name) == 0) {
            *address = htonl(host.address);
            return true;
        }
    }
    *address = parse_dotted(name);
    return *address != ADDRESS_NONE;
}
