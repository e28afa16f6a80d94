// What the listener hands a worker: one admitted connection and the slot to give back.
#pragma once

#include "connection/settings.hpp"

#include <cstdint>

struct StopNotice;

// Filled by the listener before it hands the slot over; the worker owns it until it frees the
// slot.
struct ConnectionRecord {
    uint32_t client_address; // network byte order
    int client_socket;
    int log_fd; // -1 without a log
    int slot;
    const Settings* settings; // the run's: the proxy's own port, to refuse loops to it, and the
                              // trace descriptor
    StopNotice* stop_notice;  // the slot's; nullptr where no stop can turn the connection away
};
