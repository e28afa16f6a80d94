// The HTTP status codes with their reason texts, and the writer of a status.
#pragma once

#include "output/text_builder.hpp"

// The reason text of a code, or nullptr for a code that the table does not hold.
const char* reason_text(int code);

// Appends the code in decimal, one space and its reason text (if any); no line end.
void write_status(TextBuilder* text, int code);
