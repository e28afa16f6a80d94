// Turns the host name of a request into an IPv4 address.
#pragma once

#include <cstdint>

// Looks the name up (IPv4, first address), then reads it as dotted notation. Returns false
// when neither gives an address; the address is in network byte order.
bool resolve_host(const char* name, uint32_t* address);
