// A short text composed on the stack, so that a trace line or a page goes out in one write, and
// the appenders of its decimal numbers and dotted-quad addresses.
#include "output/text_builder.hpp"

#include <cstring>

namespace {

// The sign and the digits of the largest magnitude an int can have.
constexpr int MAX_DECIMAL_CHARACTERS = 11;
constexpr int ADDRESS_BYTES = 4;

} // namespace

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

// Composed from the last digit backwards, then appended in one piece.
bool append_decimal(TextBuilder* text, int number) {
    unsigned magnitude = static_cast<unsigned>(number);
    if (number < 0)
        magnitude = 0u - magnitude;
    char digit[MAX_DECIMAL_CHARACTERS];
    int first = MAX_DECIMAL_CHARACTERS;
    do {
        digit[--first] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0)
        digit[--first] = '-';
    return append_bytes(text, digit + first, static_cast<size_t>(MAX_DECIMAL_CHARACTERS - first));
}

bool append_ipv4(TextBuilder* text, uint32_t address) {
    size_t start = text->used;
    unsigned char byte[ADDRESS_BYTES];
    memcpy(byte, &address, sizeof byte);
    for (int i = 0; i < ADDRESS_BYTES; ++i) {
        if ((i > 0 && !append_bytes(text, ".", 1)) || !append_decimal(text, byte[i])) {
            text->used = start;
            return false;
        }
    }
    return true;
}
