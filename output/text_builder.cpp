// A short text composed on the stack, so that a trace line or a page goes out in one write.
#include "output/text_builder.hpp"

#include <cstring>

size_t room_left(const TextBuilder* text) {
    return TEXT_CAPACITY - text->used;
}

bool append_bytes(TextBuilder* text, const char* bytes, size_t n) {
    if (n > room_left(text))
        return false;
    memcpy(text->bytes + text->used, bytes, n);
    text->used += n;
    return true;
}

bool append_text(TextBuilder* text, const char* zero_ended) {
    return append_bytes(text, zero_ended, strlen(zero_ended));
}
