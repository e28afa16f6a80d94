// The record that carries one connection through its steps, from its worker's first look at it to
// its done line, and the views of it that the steps below the worker take.
#pragma once

#include "connection/connection_record.hpp"
#include "connection/line_reader.hpp"
#include "connection/request_target.hpp"
#include "connection/stop_notice.hpp"
#include "output/trace_line.hpp"
#include "platform/limits.hpp"

// Built by the worker for each connection and handed to every step.
struct ConnectionContext {
    ConnectionRecord record; // the client's socket and address, the slot, the log, the settings
    int server_socket;       // -1 until it is open
    char line[LINE_SIZE];    // the request line, then each header line in turn
    int length;              // the text in line
    RequestTarget target;    // where the request line sends the request
    bool drop_request;       // the server answered or failed while the request went to it: it gets
                       // nothing more, and the rest of the request is read and let go unlogged
    ConnectionLimits limits;
};

// A context for the connection that the listener admitted, with the run's limits (the proxy's
// own where the record has no settings) and nothing read yet.
inline void begin_context(ConnectionContext* connection, const ConnectionRecord& record) {
    connection->record = record;
    connection->server_socket = -1;
    connection->length = 0;
    connection->target = RequestTarget{};
    connection->drop_request = false;
    connection->limits = record.settings != nullptr ? record.settings->limits : ConnectionLimits{};
}

// The client's lines as the line reader reads them: with push, what the server socket holds back
// goes out before each wait; without it, the stop's notice ends a wait.
inline LineSource client_lines(const ConnectionContext& connection, bool push) {
    const ConnectionRecord& record = connection.record;
    int wake_fd = !push && record.stop_notice != nullptr ? record.stop_notice->wake_fd : -1;
    return {record.client_socket, push ? connection.server_socket : -1, wake_fd,
            connection.limits.line_idle_ms};
}

// Where the connection's trace lines go: nowhere without settings.
inline TraceRoute trace_route(const ConnectionContext& connection) {
    const ConnectionRecord& record = connection.record;
    int trace_fd = record.settings != nullptr ? record.settings->trace_fd : -1;
    return {trace_fd, record.slot, record.log_fd};
}
