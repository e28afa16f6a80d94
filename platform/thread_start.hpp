// Starting the threads that nobody joins: the workers and the one that waits for a stop.
#pragma once

#include <cstddef>

// Starts body(argument) on a detached thread with a stack of stack_size bytes (0: the system's
// default). Returns 0 when the thread runs, -1 when it could not be started.
int start_detached_thread(void* (*body)(void*), void* argument, size_t stack_size);
