#pragma once

#include <string_view>

// One line on standard output without the log prefix, written whole and flushed, for the few diagnostic
// lines of the audio path that carry none.
void printPlainLine(std::string_view text);
