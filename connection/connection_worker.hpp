// The body of every worker thread: serve one connection, report it, give the slot back.
#pragma once

// Thread start routine; the argument is the slot's ConnectionRecord, whose busy flag the worker
// clears as its last act.
void* connection_thread(void* record);
