// The graceful stop: SIGTERM, taken by a thread of its own, shuts the listener, wakes the
// connections that wait for a request line and, once the stop's time is up, tells the listener
// to cut what is left.
#pragma once

#include "server/slot_table.hpp"

#include <atomic>

enum StopPhase : int {
    RUNNING,
    SHUTTING,        // SIGTERM came; the listener is being shut
    STOPPING,        // the listener takes no more clients; what is in progress finishes
    CUTTING,         // the stop's time is up: what is left is reset
    LISTENER_FAILED, // the run ends on a failure of its own; a SIGTERM changes nothing then
};

struct StopControl {
    std::atomic<int> phase;
    int listener;
    int wake_fds[2]; // a pipe: connections that wait for a request line watch [0]; -1 for none
    SlotTable* table;
};

// Starts the thread that takes SIGTERM. From here on the signal reaches no other thread: the
// calling thread blocks it, and every thread that it starts later inherits that. When the thread
// cannot be started, SIGTERM keeps its default action, and no connection watches for a stop.
void watch_for_stop(StopControl* stop, int listener, SlotTable* table);

// The descriptor that connections waiting for a request line watch; -1 for none.
int stop_wake_fd(const StopControl* stop);

int stop_phase(const StopControl* stop);

// After accepting failed: true when the failure is the listener's own, so that the run ends on
// it; false when the stop has shut the listener.
bool claim_listener_failure(StopControl* stop);

// Once the stop has begun: waits until the listener takes no more clients, so that it may be
// closed, and returns the phase.
int await_listener_shut(StopControl* stop);
