// Test helper: capture what a routine writes to a descriptor.
#pragma once

#include <functional>
#include <string>

// Runs the routine on a fresh temporary file's descriptor and returns the bytes it holds.
std::string capture(const std::function<void(int)>& routine);
