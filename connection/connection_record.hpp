// What the listener hands a worker: one admitted connection and the slot to give back.
#pragma once

#include <atomic>
#include <cstdint>

// Filled by the listener before the worker starts; the worker owns it until it frees the slot.
struct ConnectionRecord {
    uint32_t client_address; // network byte order
    int client_socket;
    int log_fd; // -1 without a log
    int slot;
    uint16_t listening_port; // the proxy's own port, host byte order, to refuse loops to it
    // The slot's busy flag. The worker's store of 0 (release) is its last touch of the record;
    // the listener's test (acquire) therefore sees the record free to refill.
    std::atomic<int>* busy;
};
