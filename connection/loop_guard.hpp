// Tells whether a request would come back to this proxy, directly or through another one here.
#pragma once

#include "connection/request_parser.hpp"

#include <cstdint>

// True when the target is this proxy's own listener (listening_port, host byte order), or when
// it is this machine and the path begins with a segment host:port naming this machine: another
// proxy here would send the request on to this machine, and two proxies that hand such a request
// back and forth would hold every slot of both. The line is the request line as read.
bool loops_back(const char* line, const RequestTarget& target, uint16_t listening_port);
