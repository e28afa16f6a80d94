// Decimal numbers and dotted-quad addresses written straight to a descriptor, digit by digit.
#include "output/number_writer.hpp"

#include "platform/fd_io.hpp"

#include <cstring>

namespace {

// Digits of the largest magnitude an int can have.
constexpr int MAX_DECIMAL_DIGITS = 10;
constexpr int ADDRESS_BYTES = 4;

} // namespace

void write_decimal(int fd, int number) {
    unsigned magnitude = static_cast<unsigned>(number);
    if (number < 0) {
        write_all(fd, "-", 1);
        magnitude = 0u - magnitude;
    }
    char digit[MAX_DECIMAL_DIGITS];
    int count = 0;
    do {
        digit[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0)
        write_all(fd, &digit[--count], 1);
}

void write_ipv4(int fd, uint32_t address) {
    unsigned char byte[ADDRESS_BYTES];
    memcpy(byte, &address, sizeof byte);
    for (int i = 0; i < ADDRESS_BYTES; ++i) {
        if (i > 0)
            write_all(fd, ".", 1);
        write_decimal(fd, byte[i]);
    }
}
