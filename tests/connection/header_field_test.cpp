// Which field a header line starts, read from its first bytes.
#include "connection/header_field.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

struct HeadCase {
    std::string head;
    bool line_ended;
    bool decided;
    FieldKind kind;
    int colon;
};

TEST(ReadFieldHead, TellsTheKindAsSoonAsTheBytesDo) {
    const HeadCase cases[] = {
        {"Host: x\r\n", true, true, FieldKind::ORDINARY, -1},
        {"Cookie: a", false, true, FieldKind::CREDENTIAL, 6},
        {"  proxy-AUTHORIZATION\t : b", false, true, FieldKind::CREDENTIAL, 23},
        {"Connection: close\r\n", true, true, FieldKind::HOP_BY_HOP, 10},
        {"KEEP-ALIVE:300", false, true, FieldKind::HOP_BY_HOP, 10},
        {"Proxy-Connection : x", false, true, FieldKind::HOP_BY_HOP, 17},
        // Names that only begin like one, or run into more text, are ordinary.
        {"Connectionless: y", false, true, FieldKind::ORDINARY, -1},
        {"Connection x: y", false, true, FieldKind::ORDINARY, -1},
        {"X-Connection: y", false, true, FieldKind::ORDINARY, -1},
        {"Cookiex", false, true, FieldKind::ORDINARY, -1},
        {": x", false, true, FieldKind::ORDINARY, -1},
        // A line that ends without a colon names no field.
        {"Connection\r\n", true, true, FieldKind::ORDINARY, -1},
        // Still open: blanks, a start of a name, a whole name with blanks behind it.
        {std::string(300, ' '), false, false, FieldKind::ORDINARY, -1},
        {"   Cook", false, false, FieldKind::ORDINARY, -1},
        {"Proxy-", false, false, FieldKind::ORDINARY, -1},
        {"Cookie \t", false, false, FieldKind::ORDINARY, -1},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.head);
        FieldHead head =
            read_field_head(c.head.data(), static_cast<int>(c.head.size()), c.line_ended);
        EXPECT_EQ(head.decided, c.decided);
        if (!c.decided)
            continue;
        EXPECT_EQ(head.kind, c.kind);
        EXPECT_EQ(head.colon, c.colon);
    }
}

TEST(ContinuesField, OnlyALineThatBeginsWithABlankOrTab) {
    EXPECT_TRUE(continues_field(" x", 2));
    EXPECT_TRUE(continues_field("\tx", 2));
    EXPECT_FALSE(continues_field("x ", 2));
    EXPECT_FALSE(continues_field("", 0));
}

} // namespace
