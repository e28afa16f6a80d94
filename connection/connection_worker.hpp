// The body of every worker thread: serve one connection, report it, give the slot back.
#pragma once

// Thread start routine; the argument is the slot's ConnectionRecord.
void* connection_thread(void* record);
