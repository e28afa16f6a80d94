// Tells from the start of a header line which field it belongs to, as far as the proxy cares.
#include "connection/header_field.hpp"

#include <cstring>
#include <strings.h>

namespace {

constexpr unsigned IN_REQUEST = 1;
constexpr unsigned IN_REPLY = 2;

struct KnownField {
    const char* name;
    FieldKind kind;
    unsigned sides;
};

// A request's credentials are the client's; a reply's cookie is the one the client will send.
constexpr KnownField KNOWN_FIELDS[] = {
    {"Authorization", FieldKind::CREDENTIAL, IN_REQUEST},
    {"Proxy-Authorization", FieldKind::CREDENTIAL, IN_REQUEST},
    {"Cookie", FieldKind::CREDENTIAL, IN_REQUEST},
    {"Set-Cookie", FieldKind::CREDENTIAL, IN_REPLY},
    {"Content-Length", FieldKind::LENGTH, IN_REPLY},
    {"Connection", FieldKind::HOP_BY_HOP, IN_REQUEST | IN_REPLY},
    {"Keep-Alive", FieldKind::HOP_BY_HOP, IN_REQUEST | IN_REPLY},
    {"Proxy-Connection", FieldKind::HOP_BY_HOP, IN_REQUEST | IN_REPLY},
};

unsigned side_bit(BlockSide side) {
    return side == BlockSide::REQUEST ? IN_REQUEST : IN_REPLY;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

int skip_blanks(const char* text, int at, int n) {
    while (at < n && is_blank(text[at]))
        ++at;
    return at;
}

// The known field of the side whose name the text is, in any case; nullptr when none.
const KnownField* field_named(const char* text, int n, unsigned side) {
    for (const KnownField& field : KNOWN_FIELDS)
        if ((field.sides & side) != 0 && strlen(field.name) == static_cast<size_t>(n) &&
            strncasecmp(field.name, text, n) == 0)
            return &field;
    return nullptr;
}

// Whether the name of a known field of the side begins with the n bytes.
bool begins_a_name(const char* text, int n, unsigned side) {
    for (const KnownField& field : KNOWN_FIELDS)
        if ((field.sides & side) != 0 && strlen(field.name) >= static_cast<size_t>(n) &&
            strncasecmp(field.name, text, n) == 0)
            return true;
    return false;
}

constexpr FieldHead ORDINARY_LINE = {true, FieldKind::ORDINARY, -1};
constexpr FieldHead UNDECIDED = {false, FieldKind::ORDINARY, -1};

} // namespace

// Before the colon stand blanks, the name and blanks; the name ends at the first blank. A line
// that breaks that shape, or whose name no known field begins with, is decided as ordinary.
FieldHead read_field_head(const char* head, int n, bool line_ended, BlockSide block_side) {
    unsigned side = side_bit(block_side);
    const char* colon = static_cast<const char*>(memchr(head, ':', static_cast<size_t>(n)));
    int end = colon != nullptr ? static_cast<int>(colon - head) : n;
    int start = skip_blanks(head, 0, end);
    int name_end = start;
    while (name_end < end && !is_blank(head[name_end]))
        ++name_end;
    int after = skip_blanks(head, name_end, end);
    if (colon != nullptr) {
        const KnownField* field =
            after == end ? field_named(head + start, name_end - start, side) : nullptr;
        return field == nullptr ? ORDINARY_LINE : FieldHead{true, field->kind, end};
    }
    bool may_name =
        after == end && begins_a_name(head + start, name_end - start, side) &&
        (name_end == end || field_named(head + start, name_end - start, side) != nullptr);
    return may_name && !line_ended ? UNDECIDED : ORDINARY_LINE;
}

bool continues_field(const char* head, int n) {
    return n > 0 && is_blank(head[0]);
}
