// Tells from the start of a header line which field it belongs to, as far as the proxy cares.
#include "connection/header_field.hpp"

#include "connection/header_log.hpp"

#include <string_view>
#include <strings.h>

namespace {

constexpr unsigned IN_REQUEST = 1;
constexpr unsigned IN_REPLY = 2;

struct KnownField {
    std::string_view name;
    FieldKind kind;
    unsigned sides;
};

// A request's credentials are the client's; a reply's cookie is the one the client will send.
// Proxy credentials were meant for the proxy, which checks none: no origin gets them, so they
// go the way of the client's connection lines.
constexpr KnownField KNOWN_FIELDS[] = {
    {"Authorization", FieldKind::CREDENTIAL, IN_REQUEST},
    {"Proxy-Authorization", FieldKind::HOP_BY_HOP, IN_REQUEST},
    {"Cookie", FieldKind::CREDENTIAL, IN_REQUEST},
    {"Set-Cookie", FieldKind::CREDENTIAL, IN_REPLY},
    {"Content-Length", FieldKind::LENGTH, IN_REPLY},
    {"Connection", FieldKind::HOP_BY_HOP, IN_REQUEST | IN_REPLY},
    {"Keep-Alive", FieldKind::HOP_BY_HOP, IN_REQUEST | IN_REPLY},
    {"Proxy-Connection", FieldKind::HOP_BY_HOP, IN_REQUEST | IN_REPLY},
};

// The bit that tells a lower-case ASCII letter from its capital.
constexpr char CASE_BIT = 0x20;

unsigned side_bit(BlockSide side) {
    return side == BlockSide::REQUEST ? IN_REQUEST : IN_REPLY;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Some servers read a field's name up to such a byte as they would up to a blank.
bool is_control(char c) {
    return (c >= 0x01 && c <= 0x1F && c != '\n') || c == 0x7F;
}

bool ends_name(char c) {
    return c == ':' || c == '\n' || is_blank(c) || is_control(c);
}

// The known field of the side whose name the text begins with, ended as a name ends; or whether
// the text, which ends too soon to tell, may still begin one.
struct NameMatch {
    const KnownField* field;
    bool may_begin_one;
};

NameMatch match_name(const char* text, int n, unsigned side) {
    NameMatch match{nullptr, false};
    auto length = static_cast<size_t>(n);
    // Every name begins with a letter: most lines part from all of them at their first byte.
    char first = static_cast<char>(text[0] | CASE_BIT);
    for (const KnownField& field : KNOWN_FIELDS) {
        if ((field.sides & side) == 0 || (field.name[0] | CASE_BIT) != first)
            continue;
        size_t name = field.name.size();
        if (length <= name)
            match.may_begin_one =
                match.may_begin_one || strncasecmp(field.name.data(), text, length) == 0;
        else if (strncasecmp(field.name.data(), text, name) == 0 && ends_name(text[name]))
            return {&field, false};
    }
    return match;
}

constexpr FieldHead ORDINARY_LINE = {true, FieldKind::ORDINARY, -1, 0, false};
constexpr FieldHead UNDECIDED = {false, FieldKind::ORDINARY, -1, 0, false};

// Behind a known name, blanks and control bytes up to the first other byte: a colon there is the
// field's. Open while the bytes end among them, short of the limit.
FieldHead behind_name(const char* head, int name_end, int n, bool at_limit, FieldKind kind) {
    int i = name_end;
    bool plain = true;
    for (; i < n && (is_blank(head[i]) || is_control(head[i])); ++i)
        plain = plain && is_blank(head[i]);
    if (i == n && !at_limit)
        return UNDECIDED;
    bool colon = i < n && head[i] == ':';
    return {true, kind, colon ? i : -1, name_end, colon && plain};
}

} // namespace

FieldHead read_field_head(const char* head, int n, bool at_limit, BlockSide block_side) {
    int start = 0;
    while (start < n && is_blank(head[start]))
        ++start;
    if (start == n)
        return at_limit ? ORDINARY_LINE : UNDECIDED;
    NameMatch match = match_name(head + start, n - start, side_bit(block_side));
    if (match.field == nullptr)
        return match.may_begin_one ? UNDECIDED : ORDINARY_LINE;
    int name_end = start + static_cast<int>(match.field->name.size());
    return behind_name(head, name_end, n, at_limit, match.field->kind);
}

bool continues_field(const char* head, int n) {
    return n > 0 && is_blank(head[0]);
}

bool take_kind(FieldKind* field, FieldKind* kind, const FieldHead& head, const char* start,
               int held, int log_fd) {
    bool continuation = head.kind == FieldKind::ORDINARY && continues_field(start, held);
    if (!continuation)
        *field = head.kind;
    *kind = *field;
    int shown = head.colon >= 0 ? head.colon : head.name_end;
    if (*kind == FieldKind::CREDENTIAL)
        log_redacted_start(log_fd, start, held, continuation ? -1 : shown);
    return continuation;
}
