// Refuses a request that would come back to this proxy, directly or through another one here.
#pragma once

#include "connection/outcome.hpp"

struct ConnectionContext;

// Refuses the request with 403 when the connection's target is this proxy's own listener (the
// port bound), or when it is this machine and the request line as sent on names this machine
// again, host and port, as the target of the next hop: another proxy here would send the request
// on to this machine, and two proxies that hand such a request back and forth would hold every
// slot of both; else the request goes on. The next hop's target is read as this proxy reads its
// own. When the bytes read end inside it, the rest of the request line that has already arrived
// is read on, without taking it or waiting for more, up to NEXT_HOP_LINE_SIZE - 1 bytes of the
// line; when those end inside it too, it cannot be told apart from one that comes back, and
// counts as one. The connection's line is the request line as read, its target as
// parse_request_line found it.
Outcome guard_loop(ConnectionContext* connection);
