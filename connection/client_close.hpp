// How a client's connection ends once its request is over: closed, closed after a lingering
// wait for what the client still sends, or reset.
#pragma once

enum class ClientClose {
    CLOSE,  // closed at once, unless bytes from the client wait unread
    LINGER, // the client was still sending what the server no longer took
    RESET,  // the reply broke off: the client must not take it for whole
};

// Closes the client's socket as told. A client that still sends gets the proxy's end of the
// stream first, and then what it sends is read and let go until it closes (within the limits),
// so that the close does not reset the connection and destroy the end of the reply at the
// client. A reset waits for the reply bytes in the send queue to go out first.
void close_client(int socket, ClientClose how);
