// Which field a header line starts, read from its first bytes.
#include "connection/header_field.hpp"

#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace {

struct HeadCase {
    std::string head;
    bool at_limit;
    bool decided;
    FieldKind kind;
    int colon;
    int name_end;
};

void expect_heads(const HeadCase* cases, size_t count, BlockSide side) {
    for (size_t i = 0; i < count; ++i) {
        const HeadCase& c = cases[i];
        SCOPED_TRACE(c.head.substr(0, 40) + " of " + std::to_string(c.head.size()));
        FieldHead head =
            read_field_head(c.head.data(), static_cast<int>(c.head.size()), c.at_limit, side);
        EXPECT_EQ(head.decided, c.decided);
        if (!c.decided)
            continue;
        EXPECT_EQ(head.kind, c.kind);
        EXPECT_EQ(head.colon, c.colon);
        EXPECT_EQ(head.name_end, c.name_end);
    }
}

const std::string FAR(1100, ' ');
const std::string LIMIT_BLANKS(LINE_HEAD_LIMIT, ' ');

// Known names are read as a reader that trims blanks reads them: behind any blanks, ended by a
// blank, a control byte, a colon or the line's end. The colon is looked for behind them.
TEST(ReadFieldHead, TellsTheKindAsSoonAsTheBytesDo) {
    const HeadCase cases[] = {
        {"Host: x\r\n", false, true, FieldKind::ORDINARY, -1, 0},
        {"Cookie: a", false, true, FieldKind::CREDENTIAL, 6, 6},
        {"  Cookie: x", false, true, FieldKind::CREDENTIAL, 8, 8},
        {"  AUTHORIZATION\t : b", false, true, FieldKind::CREDENTIAL, 17, 15},
        {"Authorization\x0b: Basic", false, true, FieldKind::CREDENTIAL, 14, 13},
        {"Connection: close\r\n", false, true, FieldKind::HOP_BY_HOP, 10, 10},
        {"KEEP-ALIVE:300", false, true, FieldKind::HOP_BY_HOP, 10, 10},
        {"Proxy-Connection : x", false, true, FieldKind::HOP_BY_HOP, 17, 16},
        // Proxy credentials go no further than the proxy, as its connection lines do.
        {"Proxy-Authorization: Basic", false, true, FieldKind::HOP_BY_HOP, 19, 19},
        // A known name and a blank or control byte: that field, with or without a colon.
        {"Connection x: y", false, true, FieldKind::HOP_BY_HOP, -1, 10},
        {"Connection\r\n", false, true, FieldKind::HOP_BY_HOP, -1, 10},
        {"Cookie\n", false, true, FieldKind::CREDENTIAL, -1, 6},
        {"Cookie\x7f: x", false, true, FieldKind::CREDENTIAL, 7, 6},
        {"Cookie" + FAR.substr(0, LINE_HEAD_LIMIT - 6), true, true, FieldKind::CREDENTIAL, -1, 6},
        // Names that only begin like one, or run into more text, are ordinary at once.
        {"Connectionless: y", false, true, FieldKind::ORDINARY, -1, 0},
        {"X-Connection: y", false, true, FieldKind::ORDINARY, -1, 0},
        {"Cookiex", false, true, FieldKind::ORDINARY, -1, 0},
        {"Co-", false, true, FieldKind::ORDINARY, -1, 0},
        {": x", false, true, FieldKind::ORDINARY, -1, 0},
        {"Set-Cookie: x", false, true, FieldKind::ORDINARY, -1, 0},
        // Blanks and no known name: a continuation, as are blanks alone at the limit.
        {"  x: y", false, true, FieldKind::ORDINARY, -1, 0},
        {" \t\r\n", false, true, FieldKind::ORDINARY, -1, 0},
        {LIMIT_BLANKS, true, true, FieldKind::ORDINARY, -1, 0},
        // Still open: blanks, a start of a name, a whole name with blanks or control bytes
        // behind it; at the limit, blanks and a start of a name.
        {std::string(300, ' '), false, false, FieldKind::ORDINARY, -1, 0},
        {"   Cook", false, false, FieldKind::ORDINARY, -1, 0},
        {"Proxy-", false, false, FieldKind::ORDINARY, -1, 0},
        {"Cookie", false, false, FieldKind::ORDINARY, -1, 0},
        {"Cookie \t\x01", false, false, FieldKind::ORDINARY, -1, 0},
        {std::string(LINE_HEAD_LIMIT - 4, ' ') + "Cook", true, false, FieldKind::ORDINARY, -1, 0},
    };
    expect_heads(cases, std::size(cases), BlockSide::REQUEST);
}

TEST(ReadFieldHead, ReadsTheReplysOwnNames) {
    const HeadCase cases[] = {
        {"Set-Cookie" + FAR.substr(0, LINE_HEAD_LIMIT - 10), true, true, FieldKind::CREDENTIAL, -1,
         10},
        {"set-cookie\x0b: v", false, true, FieldKind::CREDENTIAL, 11, 10},
        {"  Set-Cookie: x", false, true, FieldKind::CREDENTIAL, 12, 12},
        {"Content-Length x: 3", false, true, FieldKind::LENGTH, -1, 14},
        {"Cookie: x", false, true, FieldKind::ORDINARY, -1, 0},
        {"Proxy-Authorization: x", false, true, FieldKind::ORDINARY, -1, 0},
        {"Set-Cookie" + FAR.substr(0, 100), false, false, FieldKind::ORDINARY, -1, 0},
        {std::string(1020, ' ') + "Set-", true, false, FieldKind::ORDINARY, -1, 0},
    };
    expect_heads(cases, std::size(cases), BlockSide::REPLY);
}

// Only blanks between a name and its colon make a plain one, which a length needs.
TEST(ReadFieldHead, TellsWhetherBlanksAloneStandBeforeTheColon) {
    const std::string plain = "Content-Length \t: 3";
    const std::string controlled = "Content-Length\r: 3";
    EXPECT_TRUE(
        read_field_head(plain.data(), static_cast<int>(plain.size()), false, BlockSide::REPLY)
            .plain);
    EXPECT_FALSE(read_field_head(controlled.data(), static_cast<int>(controlled.size()), false,
                                 BlockSide::REPLY)
                     .plain);
}

TEST(ContinuesField, OnlyALineThatBeginsWithABlankOrTab) {
    EXPECT_TRUE(continues_field(" x", 2));
    EXPECT_TRUE(continues_field("\tx", 2));
    EXPECT_FALSE(continues_field("x ", 2));
    EXPECT_FALSE(continues_field("", 0));
}

} // namespace
