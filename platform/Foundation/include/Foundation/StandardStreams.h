#pragma once
// Direct writes to the process's standard output and standard error, shared by the log functions.

#include <string_view>

namespace ns {

// Writes all of `text` to the standard-error descriptor at once: unbuffered, no lock, interrupted writes resumed.
void writeToStandardError(std::string_view text);

// Writes `text` to standard output in one piece, even when several threads log at once, and flushes it.
void writeStandardOutputLine(std::string_view text);

} // namespace ns
