// What the proxy's error pages should hold, as its clients get them.
#include "support/error_page_text.hpp"

const char ERROR_PAGE_END[] = "\n</body></html>\n";

std::string error_page(int code, const std::string& reason, const std::string& text) {
    std::string number = std::to_string(code);
    return "HTTP/1.0 " + number + " " + reason +
           "\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Proxy Error</title></head><body>\n"
           "<H1>Proxy error " +
           number + "</H1>" + text + ERROR_PAGE_END;
}
