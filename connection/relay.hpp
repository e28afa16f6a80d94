// Carries a request's body to its server and the reply back to the client, both at once.
#pragma once

#include "connection/context.hpp"

// How the relay ended, for the done line and the client's close.
struct RelayOutcome {
    int status;        // 200; 502 when the server failed the reply; 504 when silence ended it
    bool reply_begun;  // a byte of the reply reached the client (504 without: the page is due)
    ClientClose close; // how the client's connection is to end
};

// Passes the client's bytes to the server and the server's to the client (the reply's head told
// that the connection closes; each chunk to the log first) until the server ends its stream or
// fails, the client's connection fails, the client takes nothing of the reply for its limit, or
// nothing moves for the idle limit: between the connection's open server socket and its client,
// to its log, within its relay limits. With drop_request the server gets nothing more of the
// client's: what the client still sends is read and let go, unlogged, and counts as moving.
RelayOutcome relay_exchange(const ConnectionContext& connection, bool drop_request = false);

// relay_exchange of a connection with the proxy's own limits, for callers that need no outcome.
// Returns 0.
int relay_response(int server_socket, int client_socket, int log_fd);
