// The HTTP status codes that the proxy sends, their reason texts, and the appender of a status.
#pragma once

#include "output/text_builder.hpp"

#include <cstddef>

// Every status that the proxy answers a request with or shows in a done line.
enum class Status : int {
    OK = 200,
    BAD_REQUEST = 400,
    FORBIDDEN = 403,
    NOT_FOUND = 404,
    INTERNAL_SERVER_ERROR = 500,
    BAD_GATEWAY = 502,
    SERVICE_UNAVAILABLE = 503,
    GATEWAY_TIMEOUT = 504,
};

// The length of the longest reason text ("Internal server error").
constexpr size_t LONGEST_REASON_TEXT = 21;

// The reason text of a code, or nullptr for a code that the table does not hold.
const char* reason_text(int code);

// Appends the code in decimal, one space and its reason text (if any); no line end. Returns
// false, having appended nothing, when that does not fit.
bool append_status(TextBuilder* text, int code);
