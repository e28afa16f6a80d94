// Descriptor writes: complete writes for sockets and the console, CR LF translation for log files.
#pragma once

#include <cstddef>

// Writes all n bytes, going on after short writes and interrupted calls. Returns n, -1 when a
// write failed, or the count written so far when the descriptor took no more.
long write_all(int fd, const void* data, size_t n);

// Writes n bytes to a log descriptor, storing each line feed as CR LF. Does nothing for -1.
// A short text without a line feed goes to the log in one plain write.
void log_write(int fd, const void* data, size_t n);
