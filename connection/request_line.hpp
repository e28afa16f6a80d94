// The request line: read and logged, its target found from the bytes of the line alone, and the
// host resolved.
#pragma once

#include "connection/outcome.hpp"

struct ConnectionContext;

// Reads the connection's request line into its line buffer, stores the bytes read as its length
// and the target found in them, and copies the line to the log. Returns GO_ON, or the
// refusal (400, 503 or 404) that the client is to be answered with. A target whose host name or
// port, or a fragment right behind them, does not end within the bytes read is refused as a bad
// request, and one with user information with 404, both before any lookup. A connection that the
// stop turns away (through the slot's notice, when it has one) is refused as a bad request that the
// client is not told of, before its line is judged.
Outcome parse_request_line(ConnectionContext* connection);
