// The worker slots and connection records that the listener hands out and the workers give back.
#include "server/slot_table.hpp"

int thread_limit = DEFAULT_THREADS;
std::atomic<int> slot_busy[MAX_THREADS];
ConnectionRecord connections[MAX_THREADS];
