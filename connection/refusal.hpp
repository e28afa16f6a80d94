// A request that the proxy answers itself instead of serving it, and the one place that sends it
// (the worker, once the request has come as far as it could).
#pragma once

#include "output/status_text.hpp"
#include "platform/limits.hpp"

#include <string_view>

// What the client is told: the status, the page's message and its detail (nullptr for none).
// The detail points into the line buffer, which stays as it is until the page is sent. Without
// a message the client is told nothing; the status is for the done line alone.
struct Refusal {
    Status status;
    const char* message;
    const char* detail;
};

// Nothing refused: the request goes on.
constexpr Refusal NO_REFUSAL = {Status::OK, nullptr, nullptr};

// The messages of the error pages.
constexpr char BAD_REQUEST_MESSAGE[] = "Bad request";
constexpr char UNKNOWN_SERVICE_MESSAGE[] = "Unknown service:";
constexpr char NOT_FOUND_MESSAGE[] = "Server not found";
constexpr char LOOP_MESSAGE[] = "Request loops back to this proxy";
constexpr char NO_SOCKET_MESSAGE[] = "Unable to open socket";
constexpr char NO_CONNECTION_MESSAGE[] = "Unable to connect";
constexpr char NO_ANSWER_MESSAGE[] = "No answer from server";

constexpr const char* PAGE_MESSAGES[] = {BAD_REQUEST_MESSAGE, UNKNOWN_SERVICE_MESSAGE,
                                         NOT_FOUND_MESSAGE,   LOOP_MESSAGE,
                                         NO_SOCKET_MESSAGE,   NO_CONNECTION_MESSAGE};

constexpr bool messages_fit_their_room() {
    for (const char* message : PAGE_MESSAGES)
        if (std::string_view(message).size() > MESSAGE_ROOM)
            return false;
    return true;
}
static_assert(messages_fit_their_room(), "every message must fit the room that its page keeps");

// Sends the client the refusal's error page, if it has a message; returns its status code, for
// the done line.
int answer_refusal(int client_socket, const Refusal& refusal);
