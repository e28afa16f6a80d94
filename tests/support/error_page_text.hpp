// What the proxy's error pages should hold, as its clients get them.
#pragma once

#include <string>

// The page up to its body's heading, for its status line ("HTTP/1.0 400 Bad request").
std::string error_page_head(const std::string& status_line);

// What closes every page behind its text.
extern const char ERROR_PAGE_END[];

// The whole page: its status line and its body's heading and text ("<H1>Proxy error 400</H1>Bad
// request: GET /").
std::string error_page(const std::string& status_line, const std::string& body);

// The page of a refusal without detail: "HTTP/1.0 code reason" and "<H1>Proxy error code</H1>"
// with the message.
std::string error_page(int code, const std::string& reason, const std::string& message);
