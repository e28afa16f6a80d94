// The short HTML error response that the proxy sends a client in place of a reply.
#include "output/error_page.hpp"

#include "output/number_writer.hpp"
#include "output/status_text.hpp"
#include "output/text_builder.hpp"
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

// Appends the detail with its markup characters as references.
void append_html_text(TextBuilder* page, const char* text) {
    while (*text != '\0') {
        size_t run = strcspn(text, "&<>\"");
        append_bytes(page, text, run);
        text += run;
        if (*text != '\0')
            append_text(page, html_reference(*text++));
    }
}

} // namespace

// The page is composed whole and goes out in one write, not in a write per piece.
void send_error_page(int fd, int code, const char* message, const char* detail) {
    TextBuilder page{};
    append_text(&page, "HTTP/1.0 ");
    write_status(&page, code);
    append_text(&page, "\r\nContent-Type: text/html");
    append_text(&page, "\r\n\r\n");
    append_text(&page, "<html><head><title>Proxy Error</title></head>");
    append_text(&page, "<body>\n<H1>Proxy error ");
    write_decimal(&page, code);
    append_text(&page, "</H1>");
    append_text(&page, message);
    if (detail != nullptr) {
        append_text(&page, ": ");
        append_html_text(&page, detail);
    }
    append_text(&page, "\n</body></html>\n");
    write_all(fd, page.bytes, page.used);
}
