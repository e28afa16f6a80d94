// Text to number conversions of the command line and the request line, independent of locale.
#include "platform/number_text.hpp"

#include <arpa/inet.h>
#include <climits>

namespace {

// Converts text by scanning it one character at a time up to the first that does not belong. The
// decimal readers share the scan over blanks and sign but treat large numbers differently: one
// holds at a limit, the port reader wraps. The dotted reader collects its parts first, because
// their count decides how many bits the last one fills.
constexpr int MAX_DOTTED_PARTS = 4;
constexpr uint64_t PART_LIMIT = INT_MAX;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Skips blanks and tabs and an optional sign; returns the first digit's place.
const char* skip_to_digits(const char* text, bool* negative) {
    while (*text == ' ' || *text == '\t')
        ++text;
    *negative = *text == '-';
    if (*text == '+' || *text == '-')
        ++text;
    return text;
}

int digit_value(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Above both 10 and 16, so any other character, the NUL included, ends a digit loop.
    return 99;
}

// Reads one number of dotted notation; returns nullptr when it is not one.
const char* read_part(const char* text, uint32_t* value) {
    if (!is_digit(*text))
        return nullptr;
    uint32_t base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0') {
        // The leading 0 is left in place as a digit, so a plain "0" reads as zero.
        base = 8;
    }
    uint64_t number = 0;
    for (; digit_value(*text) < static_cast<int>(base); ++text) {
        number = number * base + static_cast<uint64_t>(digit_value(*text));
        // Clamping at each digit keeps the next multiplication far inside 64 bits, however long
        // the text.
        if (number > PART_LIMIT)
            number = PART_LIMIT;
    }
    // An 8 or 9 stops the octal loop early, so "08" is refused.
    if (base == 8 && is_digit(*text))
        return nullptr;
    *value = static_cast<uint32_t>(number);
    return text;
}

uint32_t combine_parts(const uint32_t* part, int count) {
    // The last part fills all the bytes that remain: "10.1" becomes 10.0.0.1.
    switch (count) {
    case 1:
        return part[0];
    case 2:
        return (part[0] & 0xFFu) << 24 | (part[1] & 0xFFFFFFu);
    case 3:
        return (part[0] & 0xFFu) << 24 | (part[1] & 0xFFu) << 16 | (part[2] & 0xFFFFu);
    default:
        return (part[0] & 0xFFu) << 24 | (part[1] & 0xFFu) << 16 | (part[2] & 0xFFu) << 8 |
               (part[3] & 0xFFu);
    }
}

} // namespace

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int parse_decimal(const char* text) {
    bool negative = false;
    text = skip_to_digits(text, &negative);
    int value = 0;
    for (; is_digit(*text); ++text) {
        int digit = *text - '0';
        // Tested before multiplying, so nothing overflows: at 214748364 a next digit 7 still fits,
        // while 8 gives INT_MAX.
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    return negative ? -value : value;
}

bool has_digits(const char* text) {
    bool negative = false;
    return is_digit(*skip_to_digits(text, &negative));
}

uint16_t parse_port(const char* text) {
    bool negative = false;
    text = skip_to_digits(text, &negative);
    uint32_t value = 0;
    for (; is_digit(*text); ++text)
        value = value * 10 + static_cast<uint32_t>(*text - '0');
    // Unsigned wrapping leaves the low 16 bits exact, so 65616 gives 80.
    return static_cast<uint16_t>(negative ? 0u - value : value);
}

uint32_t parse_dotted(const char* text) {
    uint32_t part[MAX_DOTTED_PARTS];
    int count = 0;
    for (;;) {
        text = read_part(text, &part[count]);
        if (text == nullptr)
            return ADDRESS_NONE;
        ++count;
        if (*text != '.')
            break;
        // A dot after the fourth part must stop here, before a fifth is written past the array.
        if (count == MAX_DOTTED_PARTS)
            return ADDRESS_NONE;
        ++text;
    }
    if (*text != '\0' && !is_space(*text))
        return ADDRESS_NONE;
    return htonl(combine_parts(part, count));
}
