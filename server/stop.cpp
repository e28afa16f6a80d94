// The stops: SIGTERM, taken by a thread of its own, shuts the listener, wakes the connections
// that wait for a request line and, once the stop's time is up, tells the listener to cut what is
// left; SIGINT, SIGHUP and a second SIGTERM have the listener cut it at once.
#include "server/stop.hpp"

#include "platform/limits.hpp"
#include "platform/service_notice.hpp"
#include "platform/thread_start.hpp"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr long NS_PER_SECOND = 1000L * 1000 * 1000;

// SIGTERM always; SIGINT and SIGHUP unless the process was started with them ignored: it was
// then meant to outlive the terminal, and a blocked signal is kept for sigwait even so.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    for (int signal_number : {SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&set, signal_number);
    }
    return set;
}

// The time from now to the deadline; false when it has passed.
bool time_left(const timespec& deadline, timespec* left) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ns = (deadline.tv_sec - now.tv_sec) * NS_PER_SECOND + deadline.tv_nsec - now.tv_nsec;
    *left = {ns / NS_PER_SECOND, ns % NS_PER_SECOND};
    return ns > 0;
}

// The next signal of the stop's; 0 when the deadline, if any, passes first.
int next_signal(const StopControl* stop, const timespec* deadline) {
    for (;;) {
        timespec left{};
        if (deadline != nullptr && !time_left(*deadline, &left))
            return 0;
        int signal_number =
            sigtimedwait(&stop->signals, nullptr, deadline != nullptr ? &left : nullptr);
        if (signal_number > 0)
            return signal_number;
    }
}

// The signal's default action on the calling thread, which ends the process by it, as if the
// signal had never been taken; even a SIGTERM that the process was started with ignored.
void end_by_signal(int signal_number) {
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
}

// Refuses new clients at once (a client still in the listen queue is refused too) and wakes
// every connection that waits for its request line. The listener closes the socket itself.
void begin_stop(StopControl* stop, int phase) {
    shutdown(stop->listener, SHUT_RDWR);
    if (stop->wake_fds[1] >= 0)
        close(stop->wake_fds[1]);
    stop->phase.store(phase, std::memory_order_release);
    stop->phase.notify_all();
    wake_listener(stop->table);
    notify_service_manager("STOPPING=1");
}

// Returns the signal that cuts the stop short, or the next one after its time is up.
int stop_gracefully(StopControl* stop) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += STOP_GRACE_SECONDS;
    int running = RUNNING;
    if (!stop->phase.compare_exchange_strong(running, SHUTTING, std::memory_order_acq_rel))
        return next_signal(stop, nullptr);
    begin_stop(stop, STOPPING);
    int signal_number = next_signal(stop, &deadline);
    if (signal_number != 0)
        return signal_number;
    int stopping = STOPPING;
    if (stop->phase.compare_exchange_strong(stopping, CUTTING, std::memory_order_acq_rel))
        wake_listener(stop->table);
    return next_signal(stop, nullptr);
}

// The cut is the listener's, the one thread that refills slots, so that it never meets a record
// being filled. A listener that has left the run has nothing in its hands: the signal ends the
// process here.
void stop_at_once(StopControl* stop, int signal_number) {
    stop->end_signal = signal_number;
    int phase = RUNNING;
    if (stop->phase.compare_exchange_strong(phase, SHUTTING, std::memory_order_acq_rel)) {
        begin_stop(stop, ENDING);
        return;
    }
    while (phase == STOPPING || phase == CUTTING)
        if (stop->phase.compare_exchange_weak(phase, ENDING, std::memory_order_acq_rel)) {
            wake_listener(stop->table);
            return;
        }
    end_by_signal(signal_number);
}

// The first SIGTERM begins the graceful stop; any other signal, or a second one, stops at once.
// The thread stays until the listener ends the process.
void* stop_thread(void* argument) {
    StopControl* stop = static_cast<StopControl*>(argument);
    int signal_number = next_signal(stop, nullptr);
    if (signal_number == SIGTERM)
        signal_number = stop_gracefully(stop);
    stop_at_once(stop, signal_number);
    for (;;)
        pause();
}

} // namespace

void watch_for_stop(StopControl* stop, int listener, SlotTable* table) {
    stop->phase.store(RUNNING, std::memory_order_relaxed);
    stop->listener = listener;
    stop->table = table;
    stop->signals = stop_signals();
    if (pipe2(stop->wake_fds, O_CLOEXEC) != 0) {
        stop->wake_fds[0] = stop->wake_fds[1] = -1;
        return;
    }
    pthread_sigmask(SIG_BLOCK, &stop->signals, nullptr);
    if (start_detached_thread(stop_thread, stop, 0) == 0)
        return;
    pthread_sigmask(SIG_UNBLOCK, &stop->signals, nullptr);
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

// The phase read with acquire order, as it moved to ENDING, brings the stop thread's signal.
void finish_stop(StopControl* stop) {
    int phase = stop_phase(stop);
    while (phase != ENDING)
        if (stop->phase.compare_exchange_weak(phase, STOPPED, std::memory_order_acq_rel))
            return;
    end_by_signal(stop->end_signal);
}
