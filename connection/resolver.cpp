// Turns the host name of a request into an IPv4 address.
#include "connection/resolver.hpp"

#include "platform/number_text.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// getaddrinfo takes a host written in numbers as that address before it asks any name service.
// Taking that step here first gives the same address without the result list that getaddrinfo
// allocates. The host never holds white space, the one thing behind the number that inet_aton
// lets pass and getaddrinfo does not.
bool numeric_host(const char* name, uint32_t* address) {
    in_addr numeric{};
    if (inet_aton(name, &numeric) == 0)
        return false;
    *address = numeric.s_addr;
    return true;
}

// getaddrinfo, unlike gethostbyname, is safe when several workers resolve at once.
bool look_up(const char* name, uint32_t* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

} // namespace

bool resolve_host(const char* name, uint32_t* address) {
    if (numeric_host(name, address) || look_up(name, address))
        return true;
    *address = parse_dotted(name);
    return *address != ADDRESS_NONE;
}
