// A request that the proxy answers itself instead of serving it, and the one place that sends it.
#pragma once

#include "output/status_text.hpp"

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

// Sends the client the refusal's error page, if it has a message; returns its status code, for
// the done line.
int answer_refusal(int client_socket, const Refusal& refusal);
