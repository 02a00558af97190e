/*
 * Copies the text and a newline into one buffer, so a single fwrite under the stream lock emits
 * both.
 */
#include "ZovovereZuv/PrintPlainLine.h"

#include <cstdio>
#include <string>

void printPlainLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    ::flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    ::funlockfile(stdout);
    std::fflush(stdout);
}
