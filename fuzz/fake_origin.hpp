// The origin server of the header loop fuzzer: answers the header block and keeps what it was sent.
#pragma once

#include <cstddef>
#include <cstdint>

// What every connection gets: a short reply, then the end of the origin's stream.
constexpr char ORIGIN_REPLY[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfuzzed\n";

// Starts listening on 127.0.0.1 on a port of the system's choice and serves connections one
// after another on a thread of its own. Returns the port in host byte order; aborts on failure.
uint16_t start_origin();

// Waits until the origin has seen the end of its next connection and returns the bytes it
// received there (the pointer stays valid until the next call); *n is their count.
const char* wait_for_origin(size_t* n);
