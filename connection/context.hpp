// The record that carries one connection through its steps, from its worker's first look at it to
// its done line, and the views of it that the steps below the worker take.
#pragma once

#include "connection/connection_record.hpp"
#include "connection/line_reader.hpp"
#include "connection/request_target.hpp"
#include "connection/stop_notice.hpp"
#include "output/trace_line.hpp"
#include "platform/limits.hpp"

// How long the relay waits: for any byte to move either way, and for a client to take some of
// the reply that waits for it.
struct RelayLimits {
    long idle_ms;
    long client_stall_ms;
};

// How long the connection's waits last. The proxy's own are those of platform/limits.hpp; unit
// tables pass short ones.
struct ConnectionLimits {
    long line_idle_ms; // the line reader's wait for the client's next byte
    RelayLimits relay;
};

// How the client's connection is to end once its request is over.
enum class ClientClose {
    CLOSE,  // closed at once, unless bytes from the client wait unread
    LINGER, // the client was still sending what the server no longer took
    RESET,  // the reply broke off: the client must not take it for whole
};

// Built by the worker for each connection and handed to every step.
struct ConnectionContext {
    ConnectionRecord admitted; // the client's socket and address, the slot, the log, the settings
    int server_socket;         // -1 until it is open
    char line[LINE_SIZE];      // the request line, then each header line in turn
    int length;                // the text in line
    RequestTarget target;      // where the request line sends the request
    ConnectionLimits limits;
};

// The limits of the proxy's own connections.
constexpr ConnectionLimits PROXY_LIMITS = {INPUT_TIMEOUT_MS,
                                           {RELAY_IDLE_LIMIT_MS, CLIENT_STALL_LIMIT_MS}};

// A context for the connection that the listener admitted, with the proxy's limits and nothing
// read yet.
inline void begin_context(ConnectionContext* context, const ConnectionRecord& admitted) {
    context->admitted = admitted;
    context->server_socket = -1;
    context->length = 0;
    context->target = RequestTarget{};
    context->limits = PROXY_LIMITS;
}

// The client's lines as the line reader reads them: with push, what the server socket holds back
// goes out before each wait; without it, the stop's notice ends a wait.
inline LineSource client_lines(const ConnectionContext& context, bool push) {
    const ConnectionRecord& admitted = context.admitted;
    int wake_fd = !push && admitted.stop_notice != nullptr ? admitted.stop_notice->wake_fd : -1;
    return {admitted.client_socket, push ? context.server_socket : -1, wake_fd,
            context.limits.line_idle_ms};
}

// Where the connection's trace lines go.
inline TraceRoute trace_route(const ConnectionContext& context) {
    const ConnectionRecord& admitted = context.admitted;
    return {admitted.settings->trace_fd, admitted.slot, admitted.log_fd};
}
