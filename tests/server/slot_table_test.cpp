// The worker slots: one thread a slot, handed connection after connection, the lowest free slot
// first, and a listener that a freed slot wakes.
#include "server/slot_table.hpp"

#include "support/socket_pair.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLAN_SANITIZED 1
#endif
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLAN_SANITIZED 1
#endif

namespace {

// A request line too short to be one: the worker answers it with a page at once.
constexpr char REFUSED[] = "x\n";
constexpr char DONE_400[] = "done: 400 Bad request\n";
// Long enough for a worker that was woken by mistake to have answered.
constexpr auto NOT_YET = std::chrono::milliseconds(100);

// Each case has a table of its own, never freed, since its workers live as long as the test run.
struct Slots {
    SlotTable table;
    Settings settings;
    FILE* trace;
};

// The process ignores SIGPIPE, as the proxy does from its start.
Slots* new_slots(int slots) {
    signal(SIGPIPE, SIG_IGN);
    auto* run = new Slots{};
    run->trace = tmpfile();
    if (run->trace == nullptr)
        throw std::runtime_error("tmpfile");
    run->settings.trace_fd = fileno(run->trace);
    prepare_slots(&run->table, slots);
    return run;
}

std::string trace_of(const Slots& run) {
    std::string bytes;
    char chunk[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(run.settings.trace_fd, chunk, sizeof chunk, at);
        if (n <= 0)
            return bytes;
        bytes.append(chunk, static_cast<size_t>(n));
        at += n;
    }
}

// Gives the near end of a new client pair to the lowest free slot; returns the far end.
int hand_client(Slots* run, int* slot) {
    SocketPair client = make_socket_pair();
    *slot = find_free_slot(&run->table);
    ConnectionRecord& record = run->table.slots[*slot].record;
    record = ConnectionRecord{0, client.end[0], -1, *slot, &run->settings, nullptr};
    if (hand_over(&run->table, *slot) != 0)
        throw std::runtime_error("no worker thread");
    return client.end[1];
}

// The process's threads by id.
std::set<std::string> threads_now() {
    std::set<std::string> threads;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            threads.insert(entry->d_name);
    closedir(tasks);
    return threads;
}

// What the worker answered, read until it closed the connection.
std::string answer(int far_end) {
    std::string bytes = read_to_end(far_end);
    close(far_end);
    return bytes;
}

TEST(SlotTable, OneThreadServesEveryConnectionOfItsSlot) {
    Slots* run = new_slots(1);
    std::set<std::string> before = threads_now();
    std::set<std::string> after_first;
    std::string expected;
    for (int n = 0; n < 200; ++n) {
        int slot = -1;
        int far_end = hand_client(run, &slot);
        ASSERT_EQ(slot, 0);
        send_bytes(far_end, REFUSED);
        ASSERT_EQ(answer(far_end).substr(0, 24), "HTTP/1.0 400 Bad request");
        expected += std::string("[0] ") + DONE_400;
        if (n == 0)
            after_first = threads_now();
        // The thread that the slot's first connection started serves every later one.
        ASSERT_EQ(threads_now(), after_first);
    }
    EXPECT_GT(after_first.size(), before.size());
    EXPECT_EQ(find_free_slot(&run->table), 0);
    EXPECT_EQ(trace_of(*run), expected);
}

// Returns once the slot's worker has freed it.
void wait_until_free(const Slots& run, int slot) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (run.table.slots[slot].busy.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the slot stays busy");
        std::this_thread::yield();
    }
}

TEST(SlotTable, AFreedSlotWakesTheWaitingListenerAndTheLowestFreeWins) {
    Slots* run = new_slots(3);
    int far_end[3];
    for (int i = 0; i < 3; ++i) {
        int slot = -1;
        far_end[i] = hand_client(run, &slot);
        ASSERT_EQ(slot, i);
    }
    std::future<int> free_slot =
        std::async(std::launch::async, [run] { return find_free_slot(&run->table); });
    EXPECT_EQ(free_slot.wait_for(NOT_YET), std::future_status::timeout);
    send_bytes(far_end[2], REFUSED);
    EXPECT_EQ(free_slot.get(), 2);
    send_bytes(far_end[0], REFUSED);
    wait_until_free(*run, 0);
    EXPECT_EQ(find_free_slot(&run->table), 0);
    close(far_end[1]); // no request at all: a 400 as well
    wait_until_free(*run, 1);
    EXPECT_EQ(answer(far_end[2]).substr(0, 24), "HTTP/1.0 400 Bad request");
    EXPECT_EQ(answer(far_end[0]).substr(0, 24), "HTTP/1.0 400 Bad request");
    EXPECT_EQ(trace_of(*run),
              std::string("[2] ") + DONE_400 + "[0] " + DONE_400 + "[1] " + DONE_400);
}

// The process's mapped bytes now.
rlim_t address_space() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        throw std::runtime_error("no /proc/self/status");
    char line[256];
    rlim_t kib = 0;
    while (fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "VmSize: %lu kB", &kib) == 1)
            break;
    fclose(status);
    return kib * 1024;
}

TEST(SlotTable, AThreadThatCannotStartLeavesTheSlotFreeForTheNextTry) {
#ifdef QUILLAN_SANITIZED
    GTEST_SKIP() << "a sanitizer runtime needs address space as it goes";
#endif
    Slots* run = new_slots(1);
    SocketPair client = make_socket_pair();
    ConnectionRecord& record = run->table.slots[0].record;
    record = ConnectionRecord{0, client.end[0], -1, 0, &run->settings, nullptr};
    // No room for a new thread's stack: far less than the worker's 128 KiB.
    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &unlimited), 0);
    rlimit tight{address_space() + rlim_t{16} * 1024, unlimited.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    int first = hand_over(&run->table, 0);
    setrlimit(RLIMIT_AS, &unlimited);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(find_free_slot(&run->table), 0);
    ASSERT_EQ(hand_over(&run->table, 0), 0);
    send_bytes(client.end[1], REFUSED);
    EXPECT_EQ(answer(client.end[1]).substr(0, 24), "HTTP/1.0 400 Bad request");
    wait_until_free(*run, 0);
    EXPECT_EQ(trace_of(*run), std::string("[0] ") + DONE_400);
}

// The stop's news wakes a listener that waits with every slot busy, and the scans tell which
// slots are free without waiting.
TEST(SlotTable, AWakeWithoutAFreedSlotEndsTheWaitAndTheScansDoNotWait) {
    Slots* run = new_slots(2);
    EXPECT_TRUE(all_slots_free(&run->table));
    int first = 0, second = 0;
    int far_first = hand_client(run, &first);
    int far_second = hand_client(run, &second);
    EXPECT_EQ(lowest_free_slot(&run->table), -1);
    EXPECT_FALSE(all_slots_free(&run->table));
    unsigned seen = listener_wakes(&run->table);
    std::future<void> waiting =
        std::async(std::launch::async, [&] { wait_for_wake(&run->table, seen); });
    EXPECT_EQ(waiting.wait_for(NOT_YET), std::future_status::timeout);
    wake_listener(&run->table);
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(lowest_free_slot(&run->table), -1);
    send_bytes(far_second, REFUSED);
    answer(far_second);
    wait_until_free(*run, 1);
    EXPECT_EQ(lowest_free_slot(&run->table), 1);
    EXPECT_FALSE(all_slots_free(&run->table));
    send_bytes(far_first, REFUSED);
    answer(far_first);
    wait_until_free(*run, 0);
    EXPECT_TRUE(all_slots_free(&run->table));
}

// Whether closing the socket resets the connection at once.
bool resets_on_close(int socket) {
    linger option{};
    socklen_t size = sizeof option;
    return getsockopt(socket, SOL_SOCKET, SO_LINGER, &option, &size) == 0 && option.l_onoff != 0 &&
           option.l_linger == 0;
}

// The cut of a stop: the clients of the busy slots, and no others, are reset when closed.
TEST(SlotTable, TheCutResetsTheClientOfEveryBusySlot) {
    Slots* run = new_slots(3);
    int first = 0, second = 0;
    int far_first = hand_client(run, &first);
    int far_second = hand_client(run, &second);
    send_bytes(far_second, REFUSED);
    answer(far_second);
    wait_until_free(*run, second);
    EXPECT_FALSE(resets_on_close(run->table.slots[first].record.client_socket));
    EXPECT_EQ(reset_busy_clients(&run->table), 1);
    EXPECT_TRUE(resets_on_close(run->table.slots[first].record.client_socket));
    send_bytes(far_first, REFUSED);
    EXPECT_EQ(answer(far_first).substr(0, 24), "HTTP/1.0 400 Bad request");
    wait_until_free(*run, first);
    EXPECT_EQ(reset_busy_clients(&run->table), 0);
}

} // namespace
