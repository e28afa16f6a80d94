// Text to number conversions of the command line and the request line, independent of locale.
#pragma once

#include <cstdint>

// The all-ones address that stands for text that is not dotted notation.
constexpr uint32_t ADDRESS_NONE = 0xFFFFFFFFu;

// Blanks and tabs, an optional sign, decimal digits; the rest is ignored and no digits give 0.
// Values beyond the signed 32-bit range are held at +-2147483647.
int parse_decimal(const char* text);

// True when parse_decimal would read the number from digits, not from their absence.
bool has_digits(const char* text);

// Read like parse_decimal, keeping the low 16 bits of the number (so "-1" gives 65535).
uint16_t parse_port(const char* text);

// One to four numbers in decimal, octal (0...) or hexadecimal (0x...), joined by dots, as the
// classic inet_addr reads them. Each number above 2147483647 counts as 2147483647 and keeps the
// low bits of its field. Returns the address in network byte order, or ADDRESS_NONE.
uint32_t parse_dotted(const char* text);

// True for the ASCII white space bytes: space, tab, line feed, vertical tab, form feed, CR.
bool is_space(char c);
