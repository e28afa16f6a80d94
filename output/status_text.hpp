// The HTTP status codes with their reason texts, and the writer of a status.
#pragma once

// The reason text of a code, or nullptr for a code that the table does not hold.
const char* reason_text(int code);

// Writes the code in decimal, one space and its reason text (if any); no line end.
void write_status(int fd, int code);
