// Reads where a request line sends its request, from the bytes of the line alone.
#include "connection/request_target.hpp"

#include "platform/number_text.hpp"

namespace {

// A shorter line cannot hold a method and a target.
constexpr int MIN_REQUEST_LINE = 4;
constexpr uint16_t DEFAULT_PORT = 80;
constexpr char SCHEME[] = "http:";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Compares byte by byte so that the NUL behind a short line ends the test inside the buffer.
bool starts_with_scheme(const char* text) {
    for (int i = 0; SCHEME[i] != '\0'; ++i)
        if (lower(text[i]) != SCHEME[i])
            return false;
    return true;
}

int skip_method(const char* line, int n) {
    int i = 0;
    while (i < n && !is_space(line[i]))
        ++i;
    while (is_space(line[i]))
        ++i;
    return i;
}

int end_of_host(const char* line, int i, int n) {
    while (i < n && !is_space(line[i]) && line[i] != '/' && line[i] != ':')
        ++i;
    return i;
}

// The port text behind the colon ends where the path or a query begins, or at white space.
// Whatever of it follows the number is dropped, so it must be seen to its end too.
int end_of_port(const char* line, int i, int n) {
    while (i < n && !is_space(line[i]) && line[i] != '/' && line[i] != '?')
        ++i;
    return i;
}

// An '@' anywhere in the authority makes all before it user information, so that neither the
// host scan, which stops at a colon, nor the port text takes a host that the user named only
// behind the '@'.
bool holds_user_information(const char* line, int i, int n) {
    int end = end_of_authority(line, i, n);
    while (i < end && line[i] != '@')
        ++i;
    return i < end;
}

// The path is looked for within the request target only, which ends at its first blank or the
// end of the line, never in the protocol version behind it. Without a slash of its own the
// target's path is "/", and a query behind the port stays with it.
void find_path(const char* line, int i, int n, TargetText* target) {
    int end = i;
    while (end < n && !is_space(line[end]))
        ++end;
    int slash = i;
    while (slash < end && line[slash] != '/')
        ++slash;
    int query = i;
    while (query < end && line[query] != '?')
        ++query;
    target->root_path = slash == end;
    target->path_start = slash < end ? slash : query;
}

} // namespace

TargetReading read_target(const char* line, int n, bool goes_on, TargetText* target) {
    if (n < MIN_REQUEST_LINE)
        return TargetReading::too_short;
    int i = target->method_end = skip_method(line, n);
    if (line[i] != '/') {
        if (!starts_with_scheme(line + i))
            return TargetReading::unknown_service;
        i += static_cast<int>(sizeof SCHEME) - 1;
    }
    while (line[i] == '/')
        ++i;
    target->host_start = i;
    if (holds_user_information(line, i, n))
        return TargetReading::user_information;
    i = target->host_end = end_of_host(line, i, n);
    target->names_port = line[i] == ':';
    // A host or port that reaches the end of a line that goes on may be longer than it looks,
    // and would send the request elsewhere.
    if (goes_on && (target->names_port ? end_of_port(line, i + 1, n) : i) == n)
        return TargetReading::runs_past_read;
    target->port = target->names_port ? parse_port(line + i + 1) : DEFAULT_PORT;
    find_path(line, i, n, target);
    return TargetReading::found;
}

int end_of_authority(const char* line, int i, int n) {
    while (i < n && !is_space(line[i]) && line[i] != '/' && line[i] != '?' && line[i] != '#')
        ++i;
    return i;
}

bool line_goes_on(const char* line, int n, int size) {
    return n > 0 && n == size - 1 && line[n - 1] != '\n';
}

int method_start(const char* line, int method_end) {
    int k = 0;
    while (k < method_end && !is_letter(line[k]))
        ++k;
    return k;
}
