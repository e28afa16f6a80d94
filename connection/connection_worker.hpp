// One connection in a worker: serve it, report it, close it.
#pragma once

#include "connection/connection_record.hpp"

// Serves the record's request, writes its done line, and closes the client socket and the log.
// The process ignores SIGPIPE, so a peer that has gone away fails a write instead of ending it.
void serve_connection(const ConnectionRecord& record);
