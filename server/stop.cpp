// The graceful stop: SIGTERM, taken by a thread of its own, shuts the listener, wakes the
// connections that wait for a request line and, once the stop's time is up, tells the listener
// to cut what is left.
#include "server/stop.hpp"

#include "platform/limits.hpp"
#include "platform/service_notice.hpp"
#include "platform/thread_start.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A signal mask that holds SIGTERM alone.
sigset_t term_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

void sleep_until(const timespec& deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Refuses new clients at once (a client still in the listen queue is refused too) and wakes
// every connection that waits for its request line. The listener closes the socket itself.
void begin_stop(StopControl* stop) {
    shutdown(stop->listener, SHUT_RDWR);
    if (stop->wake_fds[1] >= 0)
        close(stop->wake_fds[1]);
    stop->phase.store(STOPPING, std::memory_order_release);
    stop->phase.notify_all();
    wake_listener(stop->table);
    notify_service_manager("STOPPING=1");
}

// The first SIGTERM begins the stop; from then on the signal has its default action and this
// thread takes it, so that a second one ends the process at once. The thread stays, for that.
void* stop_thread(void* argument) {
    StopControl* stop = static_cast<StopControl*>(argument);
    sigset_t term = term_set();
    int signal_number = 0;
    while (sigwait(&term, &signal_number) != 0) {
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += STOP_GRACE_SECONDS;
    signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    int running = RUNNING;
    if (stop->phase.compare_exchange_strong(running, SHUTTING, std::memory_order_acq_rel)) {
        begin_stop(stop);
        sleep_until(deadline);
        stop->phase.store(CUTTING, std::memory_order_release);
        wake_listener(stop->table);
    }
    for (;;)
        pause();
}

} // namespace

void watch_for_stop(StopControl* stop, int listener, SlotTable* table) {
    stop->phase.store(RUNNING, std::memory_order_relaxed);
    stop->listener = listener;
    stop->table = table;
    if (pipe2(stop->wake_fds, O_CLOEXEC) != 0) {
        stop->wake_fds[0] = stop->wake_fds[1] = -1;
        return;
    }
    sigset_t term = term_set();
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    if (start_detached_thread(stop_thread, stop, 0) == 0)
        return;
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    close(stop->wake_fds[0]);
    close(stop->wake_fds[1]);
    stop->wake_fds[0] = stop->wake_fds[1] = -1;
}

int stop_wake_fd(const StopControl* stop) {
    return stop->wake_fds[0];
}

int stop_phase(const StopControl* stop) {
    return stop->phase.load(std::memory_order_acquire);
}

bool claim_listener_failure(StopControl* stop) {
    int running = RUNNING;
    return stop->phase.compare_exchange_strong(running, LISTENER_FAILED, std::memory_order_acq_rel);
}

int await_listener_shut(StopControl* stop) {
    int phase = stop_phase(stop);
    while (phase == SHUTTING) {
        stop->phase.wait(SHUTTING, std::memory_order_acquire);
        phase = stop_phase(stop);
    }
    return phase;
}
