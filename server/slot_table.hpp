// The table of worker slots (each slot, the hand-over of a connection to its worker), a worker
// thread that a slot's first connection starts and its loop, the listener's wait for a slot, and
// the reset of the busy slots' clients when a stop cuts them.
#pragma once

#include "connection/connection_record.hpp"
#include "connection/stop_notice.hpp"
#include "platform/limits.hpp"

#include <atomic>

struct SlotTable;

// What the listener hands a worker, and the flags of the hand-over.
struct Slot {
    // 0 free, 1 busy. The listener sets it once the record is filled; the worker clears it, with
    // release order, after its last touch of the record, and the listener tests it with acquire
    // order, so that it refills the record only after the worker is done with it.
    std::atomic<int> busy;
    bool running; // the slot's worker thread has started; the listener's alone
    ConnectionRecord record;
    StopNotice stop_notice; // the record's, set up anew for each connection
    SlotTable* table;       // the slot's own, whose listener a freed slot wakes; never changes
};

struct SlotTable {
    int count; // slots in use, 1 to MAX_THREADS
    // Grows by one whenever a worker frees its slot (or the stop has news for the listener), so
    // that a listener waiting for a free slot wakes without looking again and again.
    std::atomic<unsigned> freed;
    Slot slots[MAX_THREADS];
};

// The body of every worker thread, started on its slot: one connection after another, each in
// the slot's record. Freeing the slot is the last touch of the record; the listener may refill
// it at once. The process ignores SIGPIPE, so a peer that has gone away fails a write instead of
// ending it.
void* connection_thread(void* slot);

// Makes the first count slots free; no thread starts yet.
void prepare_slots(SlotTable* table, int count);

// The lowest free slot; while all are busy it waits for a worker to free one. With
// keep_waiting, each wake that finds every slot still busy asks it whether to wait on: -1 when
// it says no.
int find_free_slot(SlotTable* table, bool (*keep_waiting)() = nullptr);

// The parts of that wait, for a listener that waits for other news as well: the count of
// wakes, read before it looks; the lowest free slot, -1 when all are busy; whether every slot is
// free; the wait until the count has moved on from the one read; and the wake itself.
unsigned listener_wakes(const SlotTable* table);
int lowest_free_slot(const SlotTable* table);
bool all_slots_free(const SlotTable* table);
void wait_for_wake(SlotTable* table, unsigned seen);
void wake_listener(SlotTable* table);

// Makes the close of each busy slot's client socket, or the process's end, reset the connection
// at once, whatever its send queue holds; returns how many there were. The listener's alone: it
// is the one that refills a slot's record, so a busy slot's record stays the one it read.
int reset_busy_clients(const SlotTable* table);

// Marks slot i busy and gives its filled record to the slot's worker, starting that thread when
// the slot is used for the first time. Returns 0 when the worker has the record, -1 when the
// thread could not be started; the slot is free again then.
int hand_over(SlotTable* table, int i);
