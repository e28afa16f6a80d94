// What the proxy's log files should hold for given bytes.
#include "support/log_text.hpp"

std::string as_logged(std::string_view bytes) {
    std::string stored;
    stored.reserve(bytes.size());
    for (char c : bytes) {
        if (c == '\n')
            stored += '\r';
        stored += c;
    }
    return stored;
}
