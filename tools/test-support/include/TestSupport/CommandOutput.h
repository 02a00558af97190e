#pragma once
// Runs a shell command and returns what it wrote to standard output.

#include <array>
#include <cstdio>
#include <string>

namespace testsupport {

inline std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        out.append(buf.data(), n);
    }
    pclose(pipe);
    return out;
}

// The output without its trailing line ends, for one-value answers.
inline std::string commandOutputTrimmed(const std::string& command) {
    std::string out = commandOutput(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

} // namespace testsupport
