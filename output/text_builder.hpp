// A short text composed on the stack, so that a trace line or a page goes out in one write.
#pragma once

#include <cstddef>

// Room for the longest text composed: an error page whose detail is a whole line with every
// byte written as a character reference.
constexpr size_t TEXT_CAPACITY = 1024;

struct TextBuilder {
    char bytes[TEXT_CAPACITY];
    size_t used;
};

// Appends n bytes; what does not fit is dropped.
void append_bytes(TextBuilder* text, const char* bytes, size_t n);

// Appends a NUL-terminated text.
void append_text(TextBuilder* text, const char* zero_ended);
