// The request target's text: where method, host, port and path lie in the bytes of a request
// line, and the line rebuilt in origin form, without a socket, a log or a lookup.
#pragma once

#include "output/text_builder.hpp"

#include <cstddef>
#include <cstdint>

// Where the parts of a request line lie in the line, and where the request goes.
struct RequestTarget {
    int method_end;          // first byte of the request target
    int host_start;          // the host name runs from here up to host_end
    int host_end;            // the byte that ended it: ':' or the end of the authority
    bool names_port;         // a ':' ended the host name, and the port text follows it
    uint16_t port;           // host byte order; 80 when the target names none
    int path_start;          // first byte sent after the method
    bool root_path;          // the target names no path: "/" goes before the byte at path_start
    bool more_pending;       // bytes behind the line had arrived with it
    uint32_t server_address; // the host's, once resolved; network byte order
};

// Appends the request line of length bytes as its server gets it: the method (without whatever
// precedes its first letter) and the path; scheme, host and port go. Never longer than the line.
// Returns the method's length, the part of it that stands first.
size_t append_origin_form(TextBuilder* origin, const char* line, int length,
                          const RequestTarget& target);

enum class TargetReading {
    found,
    too_short,        // no room for a method and a target
    unknown_service,  // the target is neither a path nor an "http:" URL
    user_information, // an '@' in the authority: what stands before it is user information
    runs_past_read,   // the authority, or a fragment behind it, reaches the end of a line that
                      // goes on
};

// Reads the target of the n bytes of line, which a NUL follows, into all of *target but
// more_pending and server_address. goes_on tells that the line goes on behind those bytes, so
// that a host name, port text or fragment that reaches their end is not known whole. The host
// name begins behind every leading slash; it and the port end with the authority, at the first
// '/', '?', '#' or white space. The port is read from the text between the colon and that end
// the way atoi reads it, keeping its low 16 bits (none gives 0). The path begins at the end of
// the authority: a query there goes on behind a "/", and a fragment there is dropped. An
// authority that holds an '@' within the bytes read is user information, whatever stands before
// the '@', also where the authority runs on past them; host_start is then where the authority
// begins.
TargetReading read_target(const char* line, int n, bool goes_on, RequestTarget* target);

// Whether the byte ends an authority: '/', '?', '#' or white space.
bool ends_authority(char c);

// Where the authority that begins at i ends: at the first '/', '?', '#' or white space, or at n.
int end_of_authority(const char* line, int i, int n);

// True when a read of n bytes filled a buffer of size bytes without ending its line.
bool line_goes_on(const char* line, int n, int size);

// The first byte of the method as it is sent on: whatever precedes its first letter is left out.
int method_start(const char* line, int method_end);
