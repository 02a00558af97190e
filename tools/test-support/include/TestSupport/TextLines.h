#pragma once
// Text split at its line ends, as tests read logs and tool output.

#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The lines of `text` without their line ends; a final line end starts no further line.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace testsupport
