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
    int colon;      // a known field's colon, when only blanks and control bytes stand before it
                    // behind the name; else -1
    int name_end;   // behind a known field's name; 0 for other lines
    bool plain;     // blanks alone stand between the name and its colon
};

// Reads the first n bytes of a header line, as a reader that trims blanks reads its field: a
// known name behind any blanks, in any case, followed by a blank, a control byte, a colon or the
// line's end, is that field; the bytes behind it up to the first other byte are read too, for
// the colon. A line that begins with blanks and names no known field, and a line of blanks only,
// continue the field before (kind ORDINARY, first byte a blank). at_limit tells that no more of
// the start will be read: a line still made of blanks then continues the field before, and one
// whose name may still be a known one stays undecided for the caller to judge.
FieldHead read_field_head(const char* head, int n, bool at_limit,
                          BlockSide side = BlockSide::REQUEST);

// Whether the line begins with a blank or a tab, and so continues the field before it.
bool continues_field(const char* head, int n);

// The proxy's own line before the blank line of either side's head: the connection closes.
constexpr char CLOSE_LINE[] = "Connection: close";

// A line that names no field of its own continues the field before it when it begins with a
// blank, and takes its kind (into *kind; a line of its own sets *field, the last field begun); a
// credential's start goes to log_fd without its value: up to its colon when blanks and control
// bytes alone stand before it, else up to the end of its name. Returns whether the line continues
// a field.
bool take_kind(FieldKind* field, FieldKind* kind, const FieldHead& head, const char* start,
               int held, int log_fd);
