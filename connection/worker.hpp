// A worker's connection, from its request line to its done line and the client's close.
#pragma once

#include "connection/connection_record.hpp"
#include "connection/context.hpp"
#include "connection/outcome.hpp"

// Serves the record's request, writes its done line, and closes the log and the client socket
// (after a lingering wait while the client still sends, or with a reset after a broken reply).
void serve_connection(const ConnectionRecord& record);

// Carries the connection's one request through its steps, in order, until one ends it, and
// answers a refusal with its page. The outcome's status: 200 once the reply has been relayed;
// 502 when the server ended or failed before a reply or broke one off; 504 when the server fell
// silent; or the code of the error page that the client was sent (400 also when the header block
// ended before its blank line, 504 when no reply came at all). The server socket is closed; the
// client's socket and the log are not.
Outcome handle_connection(ConnectionContext* connection);

// Closes the connection's client socket as told, within the connection's close limits. A client
// that still sends gets the proxy's end of the stream first, and then what it sends is read and
// let go until it closes (within the limits), so that the close does not reset the connection and
// destroy the end of the reply at the client. A reset waits for the reply bytes in the send queue
// to go out first.
void close_client(const ConnectionContext& connection, ClientClose how);
