// The per-connection trace lines on descriptor 0: the connect line and the done line.
#pragma once

#include "output/text_builder.hpp"

// Starts a trace line of the worker in the slot with its "[slot] " prefix.
void begin_trace_line(TextBuilder* line, int slot);

// Ends the line with its line feed and writes it whole to the trace descriptor.
void end_trace_line(TextBuilder* line, int trace_fd);
