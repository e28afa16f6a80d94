// The short HTML error response that the proxy sends a client in place of a reply.
#pragma once

// Writes a complete HTTP/1.0 response with an HTML page for the code and message. A detail that
// is not nullptr follows the message as HTML text. The caller ends the page by closing.
void send_error_page(int fd, int code, const char* message, const char* detail);
