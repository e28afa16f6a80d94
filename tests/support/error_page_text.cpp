// What the proxy's error pages should hold, as its clients get them.
#include "support/error_page_text.hpp"

const char ERROR_PAGE_END[] = "\n</body></html>\n";

std::string error_page_head(const std::string& status_line) {
    return status_line + "\r\nContent-Type: text/html\r\n\r\n"
                         "<html><head><title>Proxy Error</title></head><body>\n";
}

std::string error_page(const std::string& status_line, const std::string& body) {
    return error_page_head(status_line) + body + ERROR_PAGE_END;
}

std::string error_page(int code, const std::string& reason, const std::string& message) {
    std::string number = std::to_string(code);
    return error_page("HTTP/1.0 " + number + " " + reason,
                      "<H1>Proxy error " + number + "</H1>" + message);
}
