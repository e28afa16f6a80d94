// Tells from the start of a header line which field it belongs to, as far as the proxy cares.
#pragma once

#include "platform/limits.hpp"

// What the proxy does with a header line: pass it on, pass it on but keep its value out of the
// log, keep it from the other side because it concerns only one connection of the proxy's, or
// (in a reply) pass it on and read the body's length from it.
enum class FieldKind { ORDINARY, CREDENTIAL, HOP_BY_HOP, LENGTH };

// Whose header block a line is in: some fields matter only in the client's request, some only in
// the server's reply.
enum class BlockSide { REQUEST, REPLY };

// What the start of a line says.
struct FieldHead {
    bool decided;   // the n bytes tell the kind; false while they could still name a field
    FieldKind kind; // ORDINARY for a line that names no field the proxy cares about
    int colon;      // the offset of the colon of a field the proxy cares about, else -1
};

// Reads the first n bytes of a header line. A name counts also with blanks or tabs around it,
// in any case. line_ended tells that the n bytes hold the whole line.
FieldHead read_field_head(const char* head, int n, bool line_ended,
                          BlockSide side = BlockSide::REQUEST);

// Whether the line begins with a blank or a tab, and so continues the field before it.
bool continues_field(const char* head, int n);
