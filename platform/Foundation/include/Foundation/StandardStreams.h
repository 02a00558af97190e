#pragma once
// What the log functions share: the call-site part of their lines and direct writes to the process's standard
// output and standard error.

#include <string>
#include <string_view>

namespace ns {

// Writes all of `text` to the standard-error descriptor at once: unbuffered, no lock, interrupted writes resumed.
void writeToStandardError(std::string_view text);

// Writes `text` to standard output in one piece, even when several threads log at once, and flushes it.
void writeStandardOutputLine(std::string_view text);

// Appends "<last path component of file>:<line> : <function>: ".
void appendCallSite(std::string& text, std::string_view file, int line, std::string_view function);

} // namespace ns
