// What the fuzz targets check results with: the connection's log in memory, and their threads.
#pragma once

#include <string>

// Reports a broken expectation on stderr and aborts, which libFuzzer records as a crash.
[[noreturn]] void fail(const char* what);

// libFuzzer's timeout alarm must not break off the calls under test with EINTR, which the proxy
// itself never meets: its handler is made to restart them. poll is never restarted, so code under
// test that waits for input must either find it all queued before it reads or run on a thread of
// start_thread. libFuzzer sets its handler after LLVMFuzzerInitialize, so call this from the
// first input; returns true.
bool restart_after_alarm();

// Starts a detached thread that blocks the alarm, so that it always reaches the fuzzing thread,
// the only one where libFuzzer heeds it; false when no thread could be made.
bool start_thread(void* (*routine)(void*));

// A log file in memory, made once and emptied for every input; returns its descriptor.
int empty_memory_log();

// The whole log file as stored.
std::string read_log(int log_fd);
