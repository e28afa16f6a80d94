// A short text composed on the stack, so that a trace line or a page goes out in one write, and
// the appenders of its decimal numbers and dotted-quad addresses.
#pragma once

#include "platform/limits.hpp"

#include <cstddef>
#include <cstdint>

struct TextBuilder {
    char bytes[TEXT_CAPACITY];
    size_t used;
};

// The bytes that can still be appended.
size_t room_left(const TextBuilder* text);

// Each appender appends its whole text and returns true, or, when that does not fit, appends
// nothing and returns false, so that a text is never cut where its caller does not know.

// Appends the n bytes.
bool append_bytes(TextBuilder* text, const char* bytes, size_t n);

// Appends a NUL-terminated text.
bool append_text(TextBuilder* text, const char* zero_ended);

// Appends the number in decimal, with no fill; a negative number gets a '-'.
bool append_decimal(TextBuilder* text, int number);

// Appends an address held in network byte order as four decimal bytes joined by dots.
bool append_ipv4(TextBuilder* text, uint32_t address);
