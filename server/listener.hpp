// The control thread's working life: the listening socket, the client filter and the dispatch.
#pragma once

#include <cstdint>

// Binds port (0 to 65535; 0 lets the system choose) on every interface and serves until
// accepting fails; the ready line names the port bound. Address and mask (network byte order)
// filter the clients; both 0 admit all. Returns -1 on failure.
int run_server(int port, uint32_t address, uint32_t mask, int logging);

// The lowest free slot, waiting in steps while all are busy.
int find_free_slot();
