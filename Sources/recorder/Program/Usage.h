#pragma once

#include <string_view>

// The help text of the command line, as printed after the log prefix (no line feed after its last line).
extern const std::string_view usageText;

// Prints the help text as one log message.
void usage();
