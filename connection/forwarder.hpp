// Carries one request from the client to its server and the reply back.
#pragma once

#include "connection/connection_record.hpp"

// Serves the connection's one request. Returns 200 once the reply has been relayed, 502 when the
// request line could not be sent, or the code of the error page that the client was sent.
int handle_connection(const ConnectionRecord& record);

// Copies the server's stream to the client (and the log) until either side ends it.
int relay_response(int server_socket, int client_socket, int log_fd);
