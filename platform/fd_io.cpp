// Descriptor writes: complete writes for sockets and the console, CR LF translation for log files.
#include "platform/fd_io.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Bytes of a log write translated at a time, so that a relayed chunk reaches the log in a few
// large writes; the translation at most doubles them.
constexpr size_t LOG_SLICE = size_t{4} * 1024;

} // namespace

long write_all(int fd, const void* data, size_t n) {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t wrote = write(fd, bytes + done, n - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return -1;
        if (wrote == 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    return static_cast<long>(done);
}

void log_write(int fd, const void* data, size_t n) {
    if (fd < 0 || n == 0)
        return;
    const char* bytes = static_cast<const char*>(data);
    if (memchr(bytes, '\n', n) == nullptr) {
        write_all(fd, bytes, n);
        return;
    }
    char stored[2 * LOG_SLICE];
    for (size_t start = 0; start < n; start += LOG_SLICE) {
        size_t end = start + LOG_SLICE < n ? start + LOG_SLICE : n;
        size_t used = 0;
        for (size_t i = start; i < end; ++i) {
            if (bytes[i] == '\n')
                stored[used++] = '\r';
            stored[used++] = bytes[i];
        }
        write_all(fd, stored, used);
    }
}
