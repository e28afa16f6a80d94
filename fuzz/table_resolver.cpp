// Name lookups for the fuzz build: a fixed table of loopback names, so fuzzing never asks DNS.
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

// Host names are matched without regard to case, as DNS does; anything else must be a
// dotted quad.
bool resolve_host(const char* name, uint32_t* address) {
    for (const KnownHost& host : KNOWN_HOSTS) {
        if (strcasecmp(host.name, name) == 0) {
            *address = htonl(host.address);
            return true;
        }
    }
    *address = parse_dotted(name);
    return *address != ADDRESS_NONE;
}
