// How a connection that has not yet sent a whole request line learns that the proxy is stopping,
// and the one decision, taken either by its worker or by the stop, whether its request goes on.
#pragma once

#include <atomic>

enum RequestStage : int {
    AWAITING_LINE, // the request line is not yet in; a stop turns the connection away
    IN_PROGRESS,   // the request goes on to its end, stop or no stop
    TURNED_AWAY,   // the stop came first: the connection is closed without a word
};

// One for each slot, set up by the listener before it hands the slot a connection and then
// decided once: by the worker when the request line is in, or by the stop when it begins.
struct StopNotice {
    int wake_fd; // readable once the proxy stops; -1 when nothing wakes the wait for the line
    std::atomic<int> stage;
};

// Before the hand-over: the connection waits for its request line and watches wake_fd.
void await_request_line(StopNotice* notice, int wake_fd);

// Before the hand-over of a connection that is to be served whatever comes.
void serve_whatever_comes(StopNotice* notice);

// The worker's claim once its request line is in: true when the request goes on, false when the
// stop has turned the connection away first. Without a notice every request goes on.
bool claim_request(StopNotice* notice);

// The stop's decision for a connection that it finds in a worker: true when its request is in
// progress and is to finish, false when the connection is turned away.
bool settle_at_stop(StopNotice* notice);
