// What each step of a request comes to, the one result that the worker reads after it, and the
// table of the requests that the proxy answers itself instead of serving them.
#pragma once

#include "output/status_text.hpp"
#include "platform/limits.hpp"

#include <string_view>

// How the client's connection is to end once its request is over.
enum class ClientClose {
    CLOSE,  // closed at once, unless bytes from the client wait unread
    LINGER, // the client was still sending what the server no longer took
    RESET,  // the reply broke off: the client must not take it for whole
};

// The request goes on to the next step, or it is over: the done line's status, the error page's
// message (nullptr: the client is told nothing) and its detail (nullptr for none), and how the
// client's connection ends. The detail points into the line buffer, which stays as it is until
// the page is sent, by the worker alone.
struct Outcome {
    bool over;
    Status status;
    const char* message;
    const char* detail;
    ClientClose close;
};

constexpr Outcome GO_ON = {false, Status::OK, nullptr, nullptr, ClientClose::CLOSE};

// A request over without a page: the relay's end, or a connection turned away.
constexpr Outcome over_without_page(Status status, ClientClose close) {
    return {true, status, nullptr, nullptr, close};
}

// The requests that the proxy answers with an error page, one row each in REFUSALS.
enum class Refused {
    BAD_REQUEST,
    UNKNOWN_SERVICE,
    NOT_FOUND,
    LOOP,
    NO_SOCKET,
    NO_CONNECTION,
    NO_ANSWER,
};

struct RefusalRow {
    Refused refused;
    Status status;
    const char* message;
};

// Every page's status and message; a row for each value of Refused, in its order.
constexpr RefusalRow REFUSALS[] = {
    {Refused::BAD_REQUEST, Status::BAD_REQUEST, "Bad request"},
    {Refused::UNKNOWN_SERVICE, Status::SERVICE_UNAVAILABLE, "Unknown service:"},
    {Refused::NOT_FOUND, Status::NOT_FOUND, "Server not found"},
    {Refused::LOOP, Status::FORBIDDEN, "Request loops back to this proxy"},
    {Refused::NO_SOCKET, Status::INTERNAL_SERVER_ERROR, "Unable to open socket"},
    {Refused::NO_CONNECTION, Status::SERVICE_UNAVAILABLE, "Unable to connect"},
    {Refused::NO_ANSWER, Status::GATEWAY_TIMEOUT, "No answer from server"},
};

constexpr bool refusals_fit_their_pages() {
    int i = 0;
    for (const RefusalRow& row : REFUSALS)
        if (static_cast<int>(row.refused) != i++ ||
            std::string_view(row.message).size() > MESSAGE_ROOM)
            return false;
    return i == static_cast<int>(Refused::NO_ANSWER) + 1;
}
static_assert(refusals_fit_their_pages(),
              "every refusal needs its row, in order, and a message that fits its page's room");

// The request is refused with the row's page, and the detail (into the line buffer) behind its
// message.
constexpr Outcome refusal(Refused refused, const char* detail = nullptr) {
    const RefusalRow& row = REFUSALS[static_cast<int>(refused)];
    return {true, row.status, row.message, detail, ClientClose::CLOSE};
}

// Sends the client the outcome's error page, if it has a message; returns its status code, for
// the done line.
int answer_refusal(int client_socket, const Outcome& outcome);
