// Reads the command line: port, worker count, client address and mask.
#pragma once

#include "platform/settings.hpp"

// True when the arguments after the program name are one of the four forms and the first of
// them holds a number, so that a word such as --help never starts a proxy on a port of the
// system's choice, whose value (without its sign) is a TCP port, 0 to 65535.
bool is_usable_command_line(int count, const char* const* arguments);

// The settings that the arguments after the program name give, all but the listening port,
// which only binding tells; they must be usable.
Settings parse_command_line(int count, const char* const* arguments);

// Writes the usage text, naming the program, to standard error.
void print_usage(const char* program);
