// The HTTP status codes with their reason texts, and the writer of a status.
#include "output/status_text.hpp"

#include "output/number_writer.hpp"

#include <algorithm>
#include <iterator>

namespace {

struct Reason {
    int code;
    const char* text;
};

// 590 and 591 are this proxy's own codes for timeouts; no HTTP standard defines them.
constexpr Reason REASONS[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Provisional Information"},
    {204, "No response"},
    {205, "Deleted"},
    {206, "Modified"},
    {301, "Moved permanently"},
    {302, "Moved temporarily"},
    {303, "Method"},
    {304, "Not modified"},
    {400, "Bad request"},
    {401, "Unauthorized"},
    {402, "Payment required"},
    {403, "Forbidden"},
    {404, "Not found"},
    {405, "Method not allowed"},
    {406, "None acceptable"},
    {407, "Proxy authentication required"},
    {408, "Request timeout"},
    {500, "Internal server error"},
    {501, "Not implemented"},
    {502, "Bad gateway"},
    {503, "Service unavailable"},
    {504, "Gateway timeout"},
    {590, "Timeout on read"},
    {591, "Timeout on write"},
};

} // namespace

const char* reason_text(int code) {
    const Reason* found =
        std::find_if(std::begin(REASONS), std::end(REASONS),
                     [code](const Reason& reason) { return reason.code == code; });
    return found == std::end(REASONS) ? nullptr : found->text;
}

void write_status(TextBuilder* text, int code) {
    write_decimal(text, code);
    append_bytes(text, " ", 1);
    const char* reason = reason_text(code);
    if (reason != nullptr)
        append_text(text, reason);
}
