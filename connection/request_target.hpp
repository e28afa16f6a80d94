// Reads where a request line sends its request, from the bytes of the line alone.
#pragma once

#include <cstdint>

// Where the parts of a request line's target lie in the line, and the port that it names.
struct TargetText {
    int method_end;  // first byte of the request target
    int host_start;  // the host name runs from here up to host_end
    int host_end;    // the byte that ended it: white space, '/', ':' or the end of the text
    bool names_port; // a ':' ended the host name, and the port text follows it
    uint16_t port;   // host byte order; 80 when the target names none
    int path_start;  // first byte sent after the method
    bool root_path;  // the target names no path: "/" goes before the byte at path_start
};

enum class TargetReading {
    found,
    too_short,        // no room for a method and a target
    unknown_service,  // the target is neither a path nor an "http:" URL
    user_information, // an '@' in the authority: what stands before it is user information
    runs_past_read,   // the host name or the port reaches the end of a line that goes on
};

// Reads the target of the n bytes of line, which a NUL follows. goes_on tells that the line
// goes on behind those bytes, so that a host name or port text that reaches their end is not
// known whole. The port is read from the text behind the colon the way atoi reads it, keeping
// its low 16 bits; the host name begins behind every leading slash. An authority that holds an
// '@' within the bytes read is user information, whatever stands before the '@', also where the
// authority runs on past them; host_start is then where the authority begins.
TargetReading read_target(const char* line, int n, bool goes_on, TargetText* target);

// Where the authority that begins at i ends: at the first '/', '?', '#' or white space, or at n.
int end_of_authority(const char* line, int i, int n);

// True when a read of n bytes filled a buffer of size bytes without ending its line.
bool line_goes_on(const char* line, int n, int size);

// The first byte of the method as it is sent on: whatever precedes its first letter is left out.
int method_start(const char* line, int method_end);
