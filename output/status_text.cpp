// The HTTP status codes that the proxy sends, their reason texts, and the appender of a status.
#include "output/status_text.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

// Finds the reason text of a status code by searching one constant table from the front. The
// appender looks the reason up first, then adds number, space and reason in turn.
struct Reason {
    Status status;
    const char* text;
};

constexpr Reason REASONS[] = {
    {Status::OK, "OK"},
    {Status::BAD_REQUEST, "Bad request"},
    {Status::FORBIDDEN, "Forbidden"},
    {Status::NOT_FOUND, "Not found"},
    {Status::INTERNAL_SERVER_ERROR, "Internal server error"},
    {Status::BAD_GATEWAY, "Bad gateway"},
    {Status::SERVICE_UNAVAILABLE, "Service unavailable"},
    {Status::GATEWAY_TIMEOUT, "Gateway timeout"},
};

// The limit may exceed the longest text but not fall below it; the check runs while compiling.
constexpr bool reasons_fit() {
    return std::all_of(std::begin(REASONS), std::end(REASONS), [](const Reason& reason) {
        return std::string_view(reason.text).size() <= LONGEST_REASON_TEXT;
    });
}
static_assert(reasons_fit(), "LONGEST_REASON_TEXT must hold every reason text");

} // namespace

const char* reason_text(int code) {
    const Reason* found =
        std::find_if(std::begin(REASONS), std::end(REASONS), [code](const Reason& reason) {
            return static_cast<int>(reason.status) == code;
        });
    return found == std::end(REASONS) ? nullptr : found->text;
}

bool append_status(TextBuilder* text, int code) {
    size_t start = text->used;
    const char* reason = reason_text(code);
    // A code outside the table still succeeds and ends in the space: 299 gives "299 ".
    if (append_decimal(text, code) && append_bytes(text, " ", 1) &&
        (reason == nullptr || append_text(text, reason)))
        return true;
    // A failed appender takes back only its own bytes, so the number and space already added are
    // dropped here.
    text->used = start;
    return false;
}
