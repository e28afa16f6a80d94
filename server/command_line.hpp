// Reads the command line: port, worker count, client address and mask.
#pragma once

#include <cstdint>

// What the command line sets: the worker count, and the four values the listener starts with.
struct CommandLine {
    int port;         // 0 to 65535; 0 lets the system choose
    int threads;      // 1 to MAX_THREADS
    uint32_t address; // network byte order
    uint32_t mask;    // network byte order
    int logging;      // 1 when the port was given as a negative number
};

// True when the arguments after the program name are one of the four forms and the first of
// them holds a number, so that a word such as --help never starts a proxy on a port of the
// system's choice, whose value (without its sign) is a TCP port, 0 to 65535.
bool is_usable_command_line(int count, const char* const* arguments);

// Converts the arguments after the program name; they must be usable.
CommandLine parse_command_line(int count, const char* const* arguments);

// Writes the usage text, naming the program, to standard error.
void print_usage(const char* program);
