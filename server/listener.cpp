// The control thread's working life: the listening socket, the client filter and the dispatch.
#include "server/listener.hpp"

#include "connection/connection_worker.hpp"
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"
#include "server/slot_table.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int BIND_ATTEMPTS = 30;
constexpr unsigned BIND_RETRY_SECONDS = 2;
// While every slot is busy the scans come 1 ms apart at first and twice as far apart each time
// none is found, up to 2 s: a slot freed just after a scan is taken up within milliseconds, and a
// long wait costs only a scan every 2 s. A shortage of descriptors or memory is waited out alike.
constexpr long FIRST_PAUSE_NS = 1000L * 1000;
constexpr long LONGEST_PAUSE_NS = 2000L * 1000 * 1000;
constexpr long NS_PER_SECOND = 1000L * 1000 * 1000;
constexpr unsigned THREAD_RETRY_SECONDS = 2;
constexpr mode_t LOG_FILE_MODE = 0600;
constexpr size_t LOG_NAME_SIZE = 32;

int log_sequence = 0;

// What every admitted connection is handed besides its own socket and address.
struct Admission {
    uint32_t address; // the filter, reduced by its mask
    uint32_t mask;
    int logging;
    uint16_t listening_port;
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
        printf("[P] unable to bind...  sleeping.\n");
        sleep(BIND_RETRY_SECONDS);
    }
    report_error("server (tcp): unable to bind to port", error);
    fprintf(stderr, "If you just killed the server, wait a minute before restarting.\n");
    return -1;
}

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

int create_log_file() {
    int number = log_sequence;
    log_sequence = log_sequence == INT_MAX ? 0 : log_sequence + 1;
    char name[LOG_NAME_SIZE];
    snprintf(name, sizeof name, "ql%06d.log", number);
    // Every log is a new file of the proxy's own: whatever stands under the name (an earlier
    // run's log, a link or a file someone else planted) is removed, and the file is created
    // without following a link. When that fails, the connection goes without a log.
    unlink(name);
    return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, LOG_FILE_MODE);
}

size_t worker_stack_size() {
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    return std::max(WORKER_STACK_SIZE, minimum > 0 ? static_cast<size_t>(minimum) : 0);
}

// Starts a detached worker on the record; nobody ever joins it. Returns 0 when it runs.
int start_worker(ConnectionRecord* record) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return -1;
    pthread_t thread;
    int result = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (result == 0)
        result = pthread_attr_setstacksize(&attributes, worker_stack_size());
    if (result == 0)
        result = pthread_create(&thread, &attributes, connection_thread, record);
    pthread_attr_destroy(&attributes);
    return result == 0 ? 0 : -1;
}

void assign_worker(int client_socket, uint32_t client_address, const Admission& admission) {
    for (;;) {
        int i = find_free_slot();
        slot_busy[i].store(1, std::memory_order_relaxed);
        ConnectionRecord& record = connections[i];
        record.slot = i;
        record.client_address = client_address;
        record.client_socket = client_socket;
        record.log_fd = admission.logging ? create_log_file() : -1;
        record.listening_port = admission.listening_port;
        record.busy = &slot_busy[i];
        if (start_worker(&record) == 0)
            return;
        printf("[P] error making child thread\n");
        if (record.log_fd != -1)
            close(record.log_fd);
        slot_busy[i].store(0, std::memory_order_relaxed);
        sleep(THREAD_RETRY_SECONDS);
    }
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

int serve_clients(int listener, const Admission& admission) {
    for (;;) {
        sockaddr_in peer{};
        int client = accept_client(listener, &peer);
        if (client < 0) {
            report_error("server (tcp): accept error", errno);
            close(listener);
            return -1;
        }
        if ((peer.sin_addr.s_addr & admission.mask) != admission.address) {
            char text[INET_ADDRSTRLEN];
            printf("[P] request from restricted client: %s\n", dotted(peer.sin_addr.s_addr, text));
            discard_pending_input(client);
            close(client);
            continue;
        }
        assign_worker(client, peer.sin_addr.s_addr, admission);
    }
}

void announce_filter(uint32_t address, uint32_t mask) {
    char text[INET_ADDRSTRLEN];
    printf("[P] accepting connections from %s ", dotted(address, text));
    printf("mask: %s\n", dotted(mask, text));
}

} // namespace

int find_free_slot() {
    long pause = FIRST_PAUSE_NS;
    for (;;) {
        for (int i = 0; i < thread_limit; ++i)
            if (slot_busy[i].load(std::memory_order_acquire) == 0)
                return i;
        pause_longer(&pause);
    }
}

int run_server(int port, uint32_t address, uint32_t mask, int logging) {
    int listener = open_listener(port);
    if (listener < 0)
        return -1;
    if (mask != 0) {
        address &= mask;
        announce_filter(address, mask);
    }
    printf("[P] preparing %d threads\n", thread_limit);
    for (int i = 0; i < thread_limit; ++i)
        slot_busy[i].store(0, std::memory_order_relaxed);
    // Port 0 asks the system for a port; the ready line names the one it gave.
    uint16_t own_port = bound_port(listener);
    printf("[P] Proxy ready on port %d\n", own_port);
    return serve_clients(listener, Admission{address, mask, logging, own_port});
}
