// The worker slots and connection records that the listener hands out and the workers give back.
#pragma once

#include "connection/connection_record.hpp"
#include "platform/limits.hpp"

#include <atomic>

// Worker slots in use, 1 to MAX_THREADS; set once before the listener starts.
extern int thread_limit;

// 0 free, 1 busy; record i's busy points at flag i.
extern std::atomic<int> slot_busy[MAX_THREADS];

extern ConnectionRecord connections[MAX_THREADS];
