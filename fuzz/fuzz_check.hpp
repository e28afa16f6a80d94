// What the fuzz targets check results with: the connection's log in memory and read-back helpers.
#pragma once

#include <string>

// Reports a broken expectation on stderr and aborts, which libFuzzer records as a crash.
[[noreturn]] void fail(const char* what);

// A log file in memory, made once and emptied for every input; returns its descriptor.
int empty_memory_log();

// The whole log file as stored.
std::string read_log(int log_fd);

// What is waiting on a non-blocking descriptor now, such as the client's side of a feed.
std::string read_waiting(int fd);

// The bytes as a log file stores them: every line feed as CR LF.
std::string as_logged(const std::string& bytes);
