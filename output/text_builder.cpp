// A short text composed on the stack, so that a trace line or a page goes out in one write.
#include "output/text_builder.hpp"

#include <cstring>

void append_bytes(TextBuilder* text, const char* bytes, size_t n) {
    size_t room = TEXT_CAPACITY - text->used;
    size_t taken = n < room ? n : room;
    memcpy(text->bytes + text->used, bytes, taken);
    text->used += taken;
}

void append_text(TextBuilder* text, const char* zero_ended) {
    append_bytes(text, zero_ended, strlen(zero_ended));
}
