// The worker slots and connection records that the listener hands out and the workers give back.
#pragma once

#include <atomic>
#include <cstdint>

// The most worker slots the server has.
constexpr int MAX_THREADS = 10;

// What a worker needs of its connection; filled by the listener before the worker starts.
struct ConnectionRecord {
    uint32_t client_address; // network byte order
    int client_socket;
    int log_fd; // -1 without a log
    int slot;
};

// Worker slots in use, 1 to MAX_THREADS; set once before the listener starts.
extern int thread_limit;

// 0 free, 1 busy. A worker's store of 0 (release) is its last touch of its record; the
// listener's test (acquire) therefore sees the record free to refill.
extern std::atomic<int> slot_busy[MAX_THREADS];

extern ConnectionRecord connections[MAX_THREADS];

// The TCP port the listener is bound to, in host byte order; set before any worker starts.
extern uint16_t listening_port;
