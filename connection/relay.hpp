// Carries a request's body to its server and the reply back to the client, both at once.
#pragma once

#include "connection/outcome.hpp"

struct ConnectionContext;

// Passes the client's bytes to the server and the server's to the client (the reply's head told
// that the connection closes; each chunk to the log first) until the server ends its stream or
// fails, the client's connection fails, the client takes nothing of the reply for its limit, or
// nothing moves for the idle limit: between the connection's open server socket and its client,
// to its log, within its relay limits. With the context's drop_request the server gets nothing
// more of the client's: what the client still sends is read and let go, unlogged, and counts as
// moving. The request is over then: 200 once the reply has been relayed (or the client's
// connection failed); 502 when the server failed before a reply or broke one off (the client's
// connection is then reset); 504 when silence ended it, with the page of a server with no
// answer when no byte of a reply had reached the client, else with a reset.
Outcome relay_response(ConnectionContext* connection);
