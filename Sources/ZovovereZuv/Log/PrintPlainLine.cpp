/*
 * Joins text and newline into one string, so each call hands over a whole line.
 */
#include "ZovovereZuv/PrintPlainLine.h"

#include <Foundation/StandardStreams.h>

#include <string>

void printPlainLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    ns::writeStandardOutputLine(line);
}
