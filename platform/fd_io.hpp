// Descriptor writes: complete writes for sockets and the console, CR LF translation for log files.
#pragma once

#include <cstddef>
#include <cstring>

// Writes all n bytes, going on after short writes and interrupted calls. Returns n, -1 when a
// write failed, or the count written so far when the descriptor took no more.
long write_all(int fd, const void* data, size_t n);

// Writes n bytes to a log descriptor, storing each line feed as CR LF. Does nothing for -1.
// Bytes without a line feed (digits, dots) may go to the log through plain writes.
void log_write(int fd, const void* data, size_t n);

// Writes a NUL-terminated text with write_all. Inline, so that the length of a literal is
// counted by the compiler rather than at every call.
inline void write_text(int fd, const char* text) {
    write_all(fd, text, strlen(text));
}
