// Reads the command line: port, worker count, client address and mask.
#pragma once

#include <cstdint>

// What the listener is started with.
struct ServerSettings {
    int port;         // as given; only its low 16 bits are bound
    int threads;      // 1 to MAX_THREADS
    uint32_t address; // network byte order
    uint32_t mask;    // network byte order
    int logging;      // 1 when the port was given as a negative number
};

// True for the argument counts (after the program name) that the command line accepts.
bool is_valid_argument_count(int count);

// Converts the arguments after the program name; the count must be valid.
ServerSettings parse_command_line(int count, const char* const* arguments);

// Writes the usage text, naming the program, to standard error.
void print_usage(const char* program);
