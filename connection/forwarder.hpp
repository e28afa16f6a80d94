// Carries one request from the client to its server and the reply back.
#pragma once

#include "connection/connection_record.hpp"

// Serves the connection's one request. Returns 200 once the reply has been relayed, 502 when the
// request line could not be sent, or the code of the error page that the client was sent (400
// also when the header block ended before its blank line).
int handle_connection(const ConnectionRecord& record);
