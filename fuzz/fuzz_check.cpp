// What the fuzz targets check results with: the connection's log in memory and read-back helpers.
#include "fuzz/fuzz_check.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t READ_CHUNK = 4096;

} // namespace

void fail(const char* what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

bool restart_after_alarm() {
    struct sigaction action {};
    if (sigaction(SIGALRM, nullptr, &action) != 0)
        fail("no alarm handler to look at");
    action.sa_flags |= SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    return true;
}

bool start_thread(void* (*routine)(void*)) {
    sigset_t alarm;
    sigset_t before;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &before);
    pthread_t thread;
    bool started = pthread_create(&thread, nullptr, routine, nullptr) == 0;
    if (started)
        pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

int empty_memory_log() {
    static const int log_fd = memfd_create("quillan-fuzz-log", 0);
    if (log_fd < 0 || ftruncate(log_fd, 0) != 0 || lseek(log_fd, 0, SEEK_SET) != 0)
        fail("no log file in memory");
    return log_fd;
}

std::string read_log(int log_fd) {
    std::string bytes;
    char chunk[READ_CHUNK];
    for (;;) {
        ssize_t n = pread(log_fd, chunk, sizeof chunk, static_cast<off_t>(bytes.size()));
        if (n <= 0)
            return bytes;
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

std::string read_waiting(int fd) {
    std::string bytes;
    char chunk[READ_CHUNK];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return bytes;
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

std::string as_logged(const std::string& bytes) {
    std::string stored;
    for (char c : bytes) {
        if (c == '\n')
            stored += '\r';
        stored += c;
    }
    return stored;
}
