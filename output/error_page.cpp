// The short HTML error response that the proxy sends a client in place of a reply.
#include "output/error_page.hpp"

#include "output/status_text.hpp"
#include "output/text_builder.hpp"
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"

#include <cstring>

namespace {

constexpr char STATUS_LINE_START[] = "HTTP/1.0 ";
constexpr char HEADER[] = "\r\nContent-Type: text/html\r\n\r\n";
constexpr char BODY_START[] =
    "<html><head><title>Proxy Error</title></head><body>\n<H1>Proxy error ";
constexpr char HEADING_END[] = "</H1>";
constexpr char DETAIL_SEPARATOR[] = ": ";
constexpr char PAGE_END[] = "\n</body></html>\n";

constexpr size_t length_of(const char* text) {
    size_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

// The longest page: a three-digit code with the longest reason text, a message of the callers'
// fixed texts (each checked against MESSAGE_ROOM where the callers keep them), and a detail of a
// whole line in which every byte is a double quote, the longest of the character references.
constexpr size_t CODE_DIGITS = 3;
constexpr size_t LONGEST_REFERENCE = length_of("&quot;");
constexpr size_t LONGEST_PAGE =
    length_of(STATUS_LINE_START) + CODE_DIGITS + 1 + LONGEST_REASON_TEXT + length_of(HEADER) +
    length_of(BODY_START) + CODE_DIGITS + length_of(HEADING_END) + MESSAGE_ROOM +
    length_of(DETAIL_SEPARATOR) + LONGEST_REFERENCE * (LINE_SIZE - 1) + length_of(PAGE_END);
static_assert(LONGEST_PAGE <= TEXT_CAPACITY,
              "the longest error page, with a whole line as its detail, must fit the text builder");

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

// Appends what fits of the text with `kept` bytes still free behind it, a byte or a whole
// character reference at a time; markup characters go in as references.
void append_html_text(TextBuilder* page, const char* text, size_t kept) {
    for (; *text != '\0'; ++text) {
        const char* reference = html_reference(*text);
        size_t n = reference == nullptr ? 1 : strlen(reference);
        if (n + kept > room_left(page))
            return;
        append_bytes(page, reference != nullptr ? reference : text, n);
    }
}

// Appends what fits of a plain text with `kept` bytes still free behind it.
void append_cut(TextBuilder* page, const char* text, size_t kept) {
    size_t room = room_left(page) > kept ? room_left(page) - kept : 0;
    append_bytes(page, text, strnlen(text, room));
}

} // namespace

// The page is composed whole and goes out in one write, not in a write per piece. The room for
// its closing tags is kept free: a message or a detail too long for the rest is cut, never the
// end of the page.
void send_error_page(int fd, int code, const char* message, const char* detail) {
    constexpr size_t end = length_of(PAGE_END);
    TextBuilder page{};
    append_text(&page, STATUS_LINE_START);
    append_status(&page, code);
    append_text(&page, HEADER);
    append_text(&page, BODY_START);
    append_decimal(&page, code);
    append_text(&page, HEADING_END);
    append_cut(&page, message, end);
    if (detail != nullptr && length_of(DETAIL_SEPARATOR) + end <= room_left(&page)) {
        append_text(&page, DETAIL_SEPARATOR);
        append_html_text(&page, detail, end);
    }
    append_text(&page, PAGE_END);
    write_all(fd, page.bytes, page.used);
}
