// What the proxy's error pages should hold, as its clients get them.
#pragma once

#include <string>

// What closes every page behind its text.
extern const char ERROR_PAGE_END[];

// The page of a code: the status line "HTTP/1.0 code reason", then the heading
// "<H1>Proxy error code</H1>" and the text (the message, and ": " and the detail when there is
// one).
std::string error_page(int code, const std::string& reason, const std::string& text);
