// One connection in a worker: serve it, report it, close it.
#pragma once

#include "connection/connection_record.hpp"

// Serves the record's request, writes its done line, and closes the log and the client socket
// (after a lingering wait while the client still sends, or with a reset after a broken reply).
// The process ignores SIGPIPE, so a peer that has gone away fails a write instead of ending it.
void serve_connection(const ConnectionRecord& record);
