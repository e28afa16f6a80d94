// The stops: SIGTERM, taken by a thread of its own, shuts the listener, wakes the connections
// that wait for a request line and, once the stop's time is up, tells the listener to cut what is
// left; SIGINT, SIGHUP and a second SIGTERM have the listener cut it at once.
#pragma once

#include "server/slot_table.hpp"

#include <atomic>
#include <csignal>

enum StopPhase : int {
    RUNNING,
    SHUTTING,        // a stop came; the listener is being shut
    STOPPING,        // the listener takes no more clients; what is in progress finishes
    CUTTING,         // the stop's time is up: what is left is reset
    ENDING,          // a stop at once: what is left is reset, and the process ends by the signal
    STOPPED,         // the listener has ended the run; a signal now ends the process at once
    LISTENER_FAILED, // the run ends on a failure of its own; a SIGTERM changes nothing then
};

struct StopControl {
    std::atomic<int> phase;
    int listener;
    int wake_fds[2]; // a pipe: connections that wait for a request line watch [0]; -1 for none
    SlotTable* table;
    sigset_t signals; // those that the stop thread takes
    int end_signal;   // the signal of a stop at once; the stop thread's until it moves to ENDING
};

// Starts the thread that takes SIGTERM, SIGINT and SIGHUP (each of the last two only when the
// process did not start with it ignored, as a program started in the background or by nohup
// does). From here on they reach no other thread: the calling thread blocks them, and every
// thread that it starts later inherits that. When the thread cannot be started, they keep their
// default actions, and no connection watches for a stop.
void watch_for_stop(StopControl* stop, int listener, SlotTable* table);

// The descriptor that connections waiting for a request line watch; -1 for none.
int stop_wake_fd(const StopControl* stop);

int stop_phase(const StopControl* stop);

// After accepting failed: true when the failure is the listener's own, so that the run ends on
// it; false when a stop has shut the listener.
bool claim_listener_failure(StopControl* stop);

// Once a stop has begun: waits until the listener takes no more clients, so that it may be
// closed, and returns the phase.
int await_listener_shut(StopControl* stop);

// The listener's last act in a stop, once nothing is left or what was left has been cut. Returns
// when the run is to end with status 0; after a stop at once it ends the process by that stop's
// signal instead.
void finish_stop(StopControl* stop);
