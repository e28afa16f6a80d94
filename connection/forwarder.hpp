// Carries one request from the client to its server and the reply back.
#pragma once

#include "connection/client_close.hpp"
#include "connection/connection_record.hpp"

// What became of a request: the done line's status and how its client's connection is to end.
struct ConnectionOutcome {
    int status;
    ClientClose close;
};

// Serves the connection's one request; handle_connection's status, with the client's close.
ConnectionOutcome carry_request(const ConnectionRecord& record);

// Serves the connection's one request. Returns 200 once the reply has been relayed; 502 when the
// request line could not be sent, or the server ended or failed before a reply or broke one off;
// 504 when the server fell silent; or the code of the error page that the client was sent (400
// also when the header block ended before its blank line, 504 when no reply came at all).
int handle_connection(const ConnectionRecord& record);
