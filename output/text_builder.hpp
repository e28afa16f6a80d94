// A short text composed on the stack, so that a trace line or a page goes out in one write.
#pragma once

#include "platform/limits.hpp"

#include <cstddef>

struct TextBuilder {
    char bytes[TEXT_CAPACITY];
    size_t used;
};

// The bytes that can still be appended.
size_t room_left(const TextBuilder* text);

// Appends all n bytes and returns true; when they do not fit, appends none of them and returns
// false, so that a text is never cut where its caller does not know.
bool append_bytes(TextBuilder* text, const char* bytes, size_t n);

// Appends a NUL-terminated text whole, as append_bytes does.
bool append_text(TextBuilder* text, const char* zero_ended);
