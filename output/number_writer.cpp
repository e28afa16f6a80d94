// Decimal numbers and dotted-quad addresses as text.
#include "output/number_writer.hpp"

#include <cstring>

namespace {

// The sign and the digits of the largest magnitude an int can have.
constexpr int MAX_DECIMAL_CHARACTERS = 11;
constexpr int ADDRESS_BYTES = 4;

} // namespace

// Composed from the last digit backwards, then appended in one piece.
bool write_decimal(TextBuilder* text, int number) {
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

bool write_ipv4(TextBuilder* text, uint32_t address) {
    size_t start = text->used;
    unsigned char byte[ADDRESS_BYTES];
    memcpy(byte, &address, sizeof byte);
    for (int i = 0; i < ADDRESS_BYTES; ++i) {
        if ((i > 0 && !append_bytes(text, ".", 1)) || !write_decimal(text, byte[i])) {
            text->used = start;
            return false;
        }
    }
    return true;
}
