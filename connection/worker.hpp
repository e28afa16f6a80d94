// A worker's life: the slot it serves, one connection after another, and each connection from
// its request line to its done line.
#pragma once

#include "connection/connection_record.hpp"
#include "connection/context.hpp"
#include "connection/stop_notice.hpp"

#include <atomic>

// What the listener hands a worker, and the flags of the hand-over.
struct Slot {
    // 0 free, 1 busy. The listener sets it once the record is filled; the worker clears it, with
    // release order, after its last touch of the record, and the listener tests it with acquire
    // order, so that it refills the record only after the worker is done with it.
    std::atomic<int> busy;
    bool running; // the slot's worker thread has started; the listener's alone
    ConnectionRecord record;
    StopNotice stop_notice;       // the record's, set up anew for each connection
    std::atomic<unsigned>* freed; // the slot table's count of freed slots
};

// The body of every worker thread, started on its slot: one connection after another, each in
// the slot's record. Freeing the slot is the last touch of the record; the listener may refill
// it at once. The process ignores SIGPIPE, so a peer that has gone away fails a write instead of
// ending it.
void* connection_thread(void* slot);

// Serves the record's request, writes its done line, and closes the log and the client socket
// (after a lingering wait while the client still sends, or with a reset after a broken reply).
void serve_connection(const ConnectionRecord& record);

// Serves the connection's one request. Returns 200 once the reply has been relayed; 502 when the
// request line could not be sent, or the server ended or failed before a reply or broke one off;
// 504 when the server fell silent; or the code of the error page that the client was sent (400
// also when the header block ended before its blank line, 504 when no reply came at all).
int handle_connection(const ConnectionRecord& record);

// Closes the client's socket as told. A client that still sends gets the proxy's end of the
// stream first, and then what it sends is read and let go until it closes (within the limits),
// so that the close does not reset the connection and destroy the end of the reply at the
// client. A reset waits for the reply bytes in the send queue to go out first.
void close_client(int socket, ClientClose how);

// From here on, closing the socket resets the connection at once, and so does the process's end:
// what its send queue holds is dropped, and the peer sees a failure rather than an end of stream.
void reset_on_close(int socket);
