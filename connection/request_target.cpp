// The request target's text: where method, host, port and path lie in the bytes of a request
// line, and the line rebuilt in origin form, without a socket, a log or a lookup.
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

// The host name ends at the first colon within the authority, or with the authority.
int end_of_host(const char* line, int i, int end) {
    while (i < end && line[i] != ':')
        ++i;
    return i;
}

// The port text lies between the colon and the end of the authority; blanks right behind the
// colon end the authority there, so that no port is taken from the text behind it. Non-empty,
// the text begins with no blank, and the number read from it ends within it.
uint16_t read_port(const char* line, int colon, int end) {
    return colon + 1 < end ? parse_port(line + colon + 1) : 0;
}

// A fragment right behind the authority is dropped up to the end of the request target, its
// first blank or the end of the line; whatever else stands there is where the path goes on.
int skip_fragment(const char* line, int end, int n) {
    if (end == n || line[end] != '#')
        return end;
    while (end < n && !is_space(line[end]))
        ++end;
    return end;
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

// The path begins where the authority ends, never in a query or a fragment, nor in the protocol
// version behind the target. Without a slash of its own the target's path is "/", and a query
// right behind the authority stays with it.
void find_path(const char* line, int end, int n, RequestTarget* target) {
    target->root_path = end == n || line[end] != '/';
    target->path_start = skip_fragment(line, end, n);
}

} // namespace

TargetReading read_target(const char* line, int n, bool goes_on, RequestTarget* target) {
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
    int end = end_of_authority(line, i, n);
    i = target->host_end = end_of_host(line, i, end);
    target->names_port = i < end;
    // A host, port or fragment that reaches the end of a line that goes on may be longer than it
    // looks, and would send the request elsewhere or to another resource.
    if (goes_on && skip_fragment(line, end, n) == n)
        return TargetReading::runs_past_read;
    target->port = target->names_port ? read_port(line, i, end) : DEFAULT_PORT;
    find_path(line, end, n, target);
    return TargetReading::found;
}

size_t append_origin_form(TextBuilder* origin, const char* line, int length,
                          const RequestTarget& target) {
    int k = method_start(line, target.method_end);
    append_bytes(origin, line + k, static_cast<size_t>(target.method_end - k));
    size_t method = static_cast<size_t>(target.method_end - k);
    if (target.root_path)
        append_bytes(origin, "/", 1);
    append_bytes(origin, line + target.path_start, static_cast<size_t>(length - target.path_start));
    return method;
}

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || is_space(c);
}

int end_of_authority(const char* line, int i, int n) {
    while (i < n && !ends_authority(line[i]))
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
