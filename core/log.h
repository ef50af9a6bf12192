// Process-wide diagnostics on standard error.
#pragma once

#include <string_view>

namespace core {

// On when QUINVANE_DEBUG is present (any valid text, even empty). Read once.
bool debug_enabled();

// Writes "[%Y-%m-%d %H:%M:%S.mmm] {message}\n" (local time) with one write.
void log_message(std::string_view message);

// Writes `line` to standard error exactly as given, with one write, so lines of
// different threads never interleave. Failures are ignored.
void write_stderr(std::string_view line);

}  // namespace core
