// Tells whether a request's target is this proxy's own listener.
#pragma once

#include <cstdint>

// True when the port (network byte order) is the listening port and the address (network byte
// order) is one on which this machine itself answers: the wildcard, loopback or a local interface.
bool targets_this_proxy(uint32_t address, uint16_t port);
