// What the proxy's log files should hold for given bytes.
#pragma once

#include <string>
#include <string_view>

// The bytes as a log file stores them: every line feed as CR LF, a CR before it kept.
std::string as_logged(std::string_view bytes);
