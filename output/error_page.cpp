// The short HTML error response that the proxy sends a client in place of a reply.
#include "output/error_page.hpp"

#include "output/number_writer.hpp"
#include "output/status_text.hpp"
#include "platform/fd_io.hpp"

#include <cstring>

namespace {

const char* html_reference(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    default:
        return nullptr;
    }
}

// Writes the detail with its markup characters as references, the plain runs between them whole.
void write_html_text(int fd, const char* text) {
    while (*text != '\0') {
        size_t run = strcspn(text, "&<>\"");
        write_all(fd, text, run);
        text += run;
        if (*text != '\0')
            write_text(fd, html_reference(*text++));
    }
}

} // namespace

void send_error_page(int fd, int code, const char* message, const char* detail) {
    write_text(fd, "HTTP/1.0 ");
    write_status(fd, code);
    write_text(fd, "\r\nContent-Type: text/html");
    write_text(fd, "\r\n\r\n");
    write_text(fd, "<html><head><title>Proxy Error</title></head>");
    write_text(fd, "<body>\n<H1>Proxy error ");
    write_decimal(fd, code);
    write_text(fd, "</H1>");
    write_text(fd, message);
    if (detail != nullptr) {
        write_text(fd, ": ");
        write_html_text(fd, detail);
    }
    write_text(fd, "\n</body></html>\n");
}
