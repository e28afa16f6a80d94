// Decimal numbers and dotted-quad addresses as text.
#pragma once

#include "output/text_builder.hpp"

#include <cstdint>

// Each writer appends its whole text and returns true, or, when that does not fit, appends
// nothing and returns false.

// Appends the number in decimal, with no fill; a negative number gets a '-'.
bool write_decimal(TextBuilder* text, int number);

// Appends an address held in network byte order as four decimal bytes joined by dots.
bool write_ipv4(TextBuilder* text, uint32_t address);
