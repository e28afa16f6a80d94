// The decimal, port and dotted-notation conversions.
#include "platform/number_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// Checks the text conversions against tables of inputs and expected results, each loop streaming
// its input so that a failure names the row. The decimal and port tables share one row type, while
// dotted notation has its own, whose expected text goes through inet_addr so that both sides of
// the comparison are in network byte order.
struct DecimalCase {
    const char* text;
    int value;
};

TEST(ParseDecimal, FollowsTheDecimalRule) {
    // A blank or tab before the number is skipped, a line feed is not, and the sign must touch its
    // digits. Values beyond the range stop at 2147483647 on either side of zero, so the negative
    // limit is -2147483647.
    const DecimalCase cases[] = {
        {"81", 81},
        {"+81", 81},
        {"-81", -81},
        {"-0", 0},
        {"abc", 0},
        {"", 0},
        {" \t5", 5},
        {"7x", 7},
        {"\n5", 0},
        {"- 5", 0},
        {"65617", 65617},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647},
    };
    for (const DecimalCase& c : cases)
        EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
}

TEST(ParsePort, KeepsTheLowSixteenBits) {
    // 70000 - 65536 leaves 4464. 4294967297 is 2^32 + 1 and gives 1; a value first held at
    // 2147483647, as parse_decimal does, would give 65535.
    const DecimalCase cases[] = {
        {"81", 81}, {"70000", 4464}, {"-1", 65535},   {"81x", 81},
        {"/", 0},   {"", 0},         {" +443/", 443}, {"4294967297", 1},
    };
    for (const DecimalCase& c : cases)
        EXPECT_EQ(parse_port(c.text), c.value) << c.text;
}

struct DottedCase {
    const char* text;
    const char* address; // nullptr: not dotted notation
};

TEST(ParseDotted, ReadsTheClassicForms) {
    // The last part fills all the bytes left: 70000 is 1 * 65536 + 17 * 256 + 112, hence
    // 1.1.17.112. A part of 300 keeps its low byte, 44, and a part too large stops at 2147483647,
    // whose low byte is 255.
    const DottedCase cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"10.1", "10.0.0.1"},
        {"0x0A.0.0.1", "10.0.0.1"},
        {"012.0.0.1", "10.0.0.1"},
        {"10.1.2", "10.1.0.2"},
        {"167772161", "10.0.0.1"},
        {"0xA000001", "10.0.0.1"},
        {"1.2.3.300", "1.2.3.44"},
        {"1.70000", "1.1.17.112"},
        {"4294967295", "127.255.255.255"},
        {"1.2.3.99999999999", "1.2.3.255"},
        {"255.255.255.0", "255.255.255.0"},
        {"0.0.0.0", "0.0.0.0"},
        {"10.0.0.1 trailing", "10.0.0.1"},
        {"10.0.0.1\tx", "10.0.0.1"},
        {"0x", "0.0.0.0"},
    };
    for (const DottedCase& c : cases)
        EXPECT_EQ(parse_dotted(c.text), inet_addr(c.address)) << c.text;
}

TEST(ParseDotted, RefusesEverythingElse) {
    // A leading 0 makes a part octal, so 08 and 1.09 hold a digit that is not one.
    const char* cases[] = {"10.0.0.1.5", "10..0.1", "gateway", "",          ".1", "10.0.0.",
                           "10.0.0.1x",  "08",      "1.09",    " 10.0.0.1", "-1", "+1"};
    for (const char* text : cases)
        EXPECT_EQ(parse_dotted(text), ADDRESS_NONE) << text;
    // Well formed, yet refused: inet_addr likewise returns its failure value for this address.
    EXPECT_EQ(parse_dotted("255.255.255.255"), ADDRESS_NONE);
}

TEST(IsSpace, HoldsTheSixAsciiBlanksOnly) {
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        EXPECT_TRUE(is_space(c)) << static_cast<int>(c);
    // NUL, the separators just below the blank, DEL, and NEL and the no-break space of Latin-1.
    for (char c : {'\0', 'a', '0', '\x1c', '\x1f', '\x7f', '\x85', '\xa0'})
        EXPECT_FALSE(is_space(c)) << static_cast<int>(static_cast<unsigned char>(c));
}

} // namespace
