// What the fuzz targets check results with: the connection's log in memory, and their threads.
#include "fuzz/fuzz_check.hpp"

#include "support/socket_pair.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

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

// Reading leaves the offset at the end, where the proxy's next write would go anyway.
std::string read_log(int log_fd) {
    if (lseek(log_fd, 0, SEEK_SET) != 0)
        fail("the log file cannot be read back");
    return read_to_end(log_fd);
}
