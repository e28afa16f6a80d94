// Decimal numbers and dotted-quad addresses written straight to a descriptor, digit by digit.
#pragma once

#include <cstdint>

// Writes the number in decimal, each digit in a write of its own; a negative number gets a '-'.
void write_decimal(int fd, int number);

// Writes an address held in network byte order as four decimal bytes joined by dots.
void write_ipv4(int fd, uint32_t address);
