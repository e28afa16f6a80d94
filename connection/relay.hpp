// Carries a request's body to its server and the reply back to the client, both at once.
#pragma once

// Passes the client's bytes to the server and the server's to the client (each chunk to the log
// first) until the server ends its stream, a read from it fails, the client's connection fails,
// or the client takes nothing of the reply for the idle limit. Returns 0.
int relay_response(int server_socket, int client_socket, int log_fd);
