// The control thread's working life: the listening socket, the client filter and the dispatch.
#include "server/listener.hpp"

#include "platform/fd_io.hpp"
#include "platform/limits.hpp"
#include "platform/service_notice.hpp"
#include "server/slot_table.hpp"
#include "server/stop.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr long NS_PER_SECOND = 1000L * 1000 * 1000;
constexpr mode_t LOG_FILE_MODE = 0600;
constexpr size_t LOG_NAME_SIZE = 32;

// The workers keep their slots' records for as long as the process lives, so the table outlives
// the listener's own calls.
SlotTable slot_table;
StopControl stop_control;

// An accepted client that has no slot yet; socket -1 for none.
struct HeldClient {
    int socket;
    uint32_t address; // network byte order
};

// Sleeps for *pause and doubles it for next time, up to the longest pause. A signal that cuts
// the sleep short only makes the next try come sooner.
void pause_longer(long* pause) {
    timespec sleep_for{*pause / NS_PER_SECOND, *pause % NS_PER_SECOND};
    nanosleep(&sleep_for, nullptr);
    *pause = std::min(2 * *pause, LONGEST_PAUSE_NS);
}

void report_error(const char* message, int error) {
    fprintf(stderr, "%s: %s\n", message, strerror(error));
}

const char* dotted(uint32_t address, char* text) {
    in_addr in{};
    in.s_addr = address;
    return inet_ntop(AF_INET, &in, text, INET_ADDRSTRLEN);
}

int bind_with_retries(int listener, int port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    int error = 0;
    for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
        if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
            return 0;
        error = errno;
        // Only a port in use may come free by waiting; any other refusal (a low port without
        // the right to bind it, say) stands, and the hint about a killed server would mislead.
        if (error != EADDRINUSE) {
            report_error("server (tcp): unable to bind to port", error);
            return -1;
        }
        printf("[P] unable to bind...  sleeping.\n");
        sleep(BIND_RETRY_SECONDS);
    }
    report_error("server (tcp): unable to bind to port", error);
    fprintf(stderr, "If you just killed the server, wait a minute before restarting.\n");
    return -1;
}

// A shortage of descriptors or memory passes as connections end; the client waits in the queue.
bool is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Errors that concern only the connection being accepted; the listener itself is sound.
bool is_transient_accept_error(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// The next log file; *log_sequence numbers the files of the run.
int create_log_file(int* log_sequence) {
    int number = *log_sequence;
    *log_sequence = number == INT_MAX ? 0 : number + 1;
    char name[LOG_NAME_SIZE];
    snprintf(name, sizeof name, "ql%06d.log", number);
    // Every log is a new file of the proxy's own: whatever stands under the name (an earlier
    // run's log, a link or a file someone else planted) is removed, and the file is created
    // without following a link. When that fails, the connection goes without a log.
    unlink(name);
    return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, LOG_FILE_MODE);
}

// Hands the client to slot i: a connection that waits for its request line watches for a stop,
// the held one of a stop is served whatever comes. False when no worker could take it.
bool give_slot(int i, HeldClient client, bool awaits_line, const Settings& settings,
               int* log_sequence) {
    Slot& slot = slot_table.slots[i];
    ConnectionRecord& record = slot.record;
    record.slot = i;
    record.client_address = client.address;
    record.client_socket = client.socket;
    record.log_fd = settings.logging ? create_log_file(log_sequence) : -1;
    record.settings = &settings;
    record.stop_notice = &slot.stop_notice;
    if (awaits_line)
        await_request_line(&slot.stop_notice, stop_wake_fd(&stop_control));
    else
        serve_whatever_comes(&slot.stop_notice);
    if (hand_over(&slot_table, i) == 0)
        return true;
    printf("[P] error making child thread\n");
    if (record.log_fd != -1)
        close(record.log_fd);
    sleep(THREAD_RETRY_SECONDS);
    return false;
}

// A wait for a slot goes on until the stop begins.
bool still_running() {
    return stop_phase(&stop_control) == RUNNING;
}

// False when the stop began while every slot was busy: the client is still held then.
bool assign_worker(HeldClient client, const Settings& settings, int* log_sequence) {
    for (;;) {
        int i = find_free_slot(&slot_table, still_running);
        if (i < 0)
            return false;
        if (give_slot(i, client, true, settings, log_sequence))
            return true;
    }
}

// The connections in the workers whose requests are in progress; the others are turned away.
int settle_slots() {
    int in_progress = 0;
    for (int i = 0; i < slot_table.count; ++i) {
        Slot& slot = slot_table.slots[i];
        if (slot.busy.load(std::memory_order_acquire) != 0 && settle_at_stop(&slot.stop_notice))
            ++in_progress;
    }
    return in_progress;
}

// Every connection still open is reset when the process ends, so that its client sees a failure
// and never takes a reply cut short for a whole one. Returns how many there were.
int cut_connections(HeldClient held) {
    int cut = reset_busy_clients(&slot_table);
    if (held.socket >= 0) {
        reset_on_close(held.socket);
        close(held.socket);
        ++cut;
    }
    return cut;
}

// After the stop began: the held client gets the next free slot, and the run ends once every
// slot is free, or when the stop's time is up or a stop at once cuts it short. The workers are
// never waited for beyond that.
int drain(HeldClient held, const Settings& settings, int* log_sequence) {
    for (;;) {
        unsigned seen = listener_wakes(&slot_table);
        int phase = stop_phase(&stop_control);
        int i = held.socket >= 0 && phase != ENDING ? lowest_free_slot(&slot_table) : -1;
        if (i >= 0 && give_slot(i, held, false, settings, log_sequence))
            held.socket = -1;
        if (held.socket < 0 && all_slots_free(&slot_table)) {
            finish_stop(&stop_control);
            printf("[P] stopped\n");
            return 0;
        }
        if (phase == CUTTING || phase == ENDING) {
            int cut = cut_connections(held);
            finish_stop(&stop_control);
            printf("[P] stopped: %d connections cut\n", cut);
            return 0;
        }
        wait_for_wake(&slot_table, seen);
    }
}

int finish_run(int listener, HeldClient held, const Settings& settings, int* log_sequence) {
    int phase = await_listener_shut(&stop_control);
    close(listener);
    // A stop at once lets nothing finish.
    if (phase != ENDING) {
        int to_finish = settle_slots() + (held.socket >= 0 ? 1 : 0);
        printf("[P] stopping: %d connections to finish\n", to_finish);
    }
    return drain(held, settings, log_sequence);
}

// The next client; -1 only when the listener itself has failed, with errno telling why.
int accept_client(int listener, sockaddr_in* peer) {
    long pause = FIRST_PAUSE_NS;
    for (;;) {
        socklen_t size = sizeof *peer;
        int client = accept(listener, reinterpret_cast<sockaddr*>(peer), &size);
        if (client >= 0)
            return client;
        if (is_shortage(errno))
            pause_longer(&pause);
        else if (!is_transient_accept_error(errno))
            return -1;
    }
}

int serve_clients(int listener, const Settings& settings) {
    int log_sequence = 0;
    for (;;) {
        sockaddr_in peer{};
        int client = accept_client(listener, &peer);
        if (client < 0) {
            int error = errno;
            if (!claim_listener_failure(&stop_control))
                return finish_run(listener, {-1, 0}, settings, &log_sequence);
            report_error("server (tcp): accept error", error);
            close(listener);
            return -1;
        }
        if ((peer.sin_addr.s_addr & settings.mask) != settings.address) {
            char text[INET_ADDRSTRLEN];
            printf("[P] request from restricted client: %s\n", dotted(peer.sin_addr.s_addr, text));
            discard_pending_input(client);
            close(client);
            continue;
        }
        HeldClient held{client, peer.sin_addr.s_addr};
        if (!assign_worker(held, settings, &log_sequence))
            return finish_run(listener, held, settings, &log_sequence);
    }
}

void announce_filter(uint32_t address, uint32_t mask) {
    char text[INET_ADDRSTRLEN];
    printf("[P] accepting connections from %s ", dotted(address, text));
    printf("mask: %s\n", dotted(mask, text));
}

} // namespace

// The port actually bound, which the system chose when port 0 was asked for.
uint16_t bound_port(int listener) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return 0;
    return ntohs(local.sin_port);
}

int open_listener(int port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        report_error("server (tcp): unable to open stream socket", errno);
        return -1;
    }
    // Connections that this port served in an earlier run linger for a minute after it ends;
    // they must not keep a restarted proxy from binding. A port that another program listens
    // on still refuses the bind.
    int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bind_with_retries(listener, port) != 0) {
        close(listener);
        return -1;
    }
    // A failed listen shows up as a failed accept.
    listen(listener, LISTEN_BACKLOG);
    return listener;
}

int run_server(int listener, const Settings& settings) {
    if (settings.mask != 0)
        announce_filter(settings.address, settings.mask);
    printf("[P] preparing %d threads\n", settings.threads);
    prepare_slots(&slot_table, settings.threads);
    watch_for_stop(&stop_control, listener, &slot_table);
    // Port 0 asks the system for a port; the ready line names the one it gave.
    printf("[P] Proxy ready on port %d\n", settings.listening_port);
    // A service manager that waits for the ready line learns it too. One that is not told
    // gives up on the start after its time-out: the journal then says why.
    if (notify_service_manager("READY=1") != 0)
        report_error("service manager: unable to send READY=1", errno);
    return serve_clients(listener, settings);
}
