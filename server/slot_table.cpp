// The table of worker slots (each slot, the hand-over of a connection to its worker), a worker
// thread that a slot's first connection starts and its loop, the listener's wait for a slot, and
// the reset of the busy slots' clients when a stop cuts them.
#include "server/slot_table.hpp"

#include "connection/worker.hpp"
#include "platform/fd_io.hpp"
#include "platform/limits.hpp"
#include "platform/thread_start.hpp"

#include <algorithm>
#include <unistd.h>

namespace {

size_t worker_stack_size() {
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    return std::max(WORKER_STACK_SIZE, minimum > 0 ? static_cast<size_t>(minimum) : 0);
}

// Starts a detached worker on the slot; nobody ever joins it. Returns 0 when it runs.
int start_worker(Slot* slot) {
    return start_detached_thread(connection_thread, slot, worker_stack_size());
}

} // namespace

// The table pointer never changes, so reading it after the slot is freed races with nothing.
void* connection_thread(void* argument) {
    Slot& slot = *static_cast<Slot*>(argument);
    for (;;) {
        serve_connection(slot.record);
        slot.busy.store(0, std::memory_order_release);
        wake_listener(slot.table);
        slot.busy.wait(0, std::memory_order_acquire);
    }
}

void prepare_slots(SlotTable* table, int count) {
    table->count = count;
    for (int i = 0; i < count; ++i) {
        table->slots[i].busy.store(0, std::memory_order_relaxed);
        table->slots[i].table = table;
    }
}

// The count is read before the scan: a slot freed after the scan has bumped it by then, so the
// wait ends at once and no wake-up is lost.
int find_free_slot(SlotTable* table, bool (*keep_waiting)()) {
    for (;;) {
        unsigned seen = listener_wakes(table);
        int i = lowest_free_slot(table);
        if (i >= 0)
            return i;
        if (keep_waiting != nullptr && !keep_waiting())
            return -1;
        wait_for_wake(table, seen);
    }
}

unsigned listener_wakes(const SlotTable* table) {
    return table->freed.load(std::memory_order_acquire);
}

int lowest_free_slot(const SlotTable* table) {
    for (int i = 0; i < table->count; ++i)
        if (table->slots[i].busy.load(std::memory_order_acquire) == 0)
            return i;
    return -1;
}

bool all_slots_free(const SlotTable* table) {
    for (int i = 0; i < table->count; ++i)
        if (table->slots[i].busy.load(std::memory_order_acquire) != 0)
            return false;
    return true;
}

void wait_for_wake(SlotTable* table, unsigned seen) {
    table->freed.wait(seen, std::memory_order_acquire);
}

// Only the listener ever waits on the count.
void wake_listener(SlotTable* table) {
    table->freed.fetch_add(1, std::memory_order_release);
    table->freed.notify_one();
}

// A worker that closes its client meanwhile leaves the option on a descriptor that another
// socket may take; the process ends right after the reset, and that socket is reset with it.
int reset_busy_clients(const SlotTable* table) {
    int reset = 0;
    for (int i = 0; i < table->count; ++i) {
        const Slot& slot = table->slots[i];
        if (slot.busy.load(std::memory_order_acquire) == 0)
            continue;
        reset_on_close(slot.record.client_socket);
        ++reset;
    }
    return reset;
}

// A running worker waits on its busy flag; the release store hands it the filled record. A new
// thread finds the record through its start, which orders the listener's writes before it.
int hand_over(SlotTable* table, int i) {
    Slot& slot = table->slots[i];
    if (slot.running) {
        slot.busy.store(1, std::memory_order_release);
        slot.busy.notify_one();
        return 0;
    }
    slot.busy.store(1, std::memory_order_relaxed);
    if (start_worker(&slot) != 0) {
        slot.busy.store(0, std::memory_order_relaxed);
        return -1;
    }
    slot.running = true;
    return 0;
}
