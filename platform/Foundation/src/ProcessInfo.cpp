/*
 * Answers questions about the running process from the C library, the system clock and the proc
 * file system. Nothing is cached: each call reads the current state again.
 */
#include "Foundation/ProcessInfo.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

extern char** environ;

namespace ns {

ProcessInfo& ProcessInfo::processInfo() {
    static ProcessInfo info;
    return info;
}

std::map<std::string, std::string> ProcessInfo::environment() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
        // Entries without one are left out, and emplace keeps the first of two equal names.
        if (eq != std::string::npos)
            env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

std::optional<std::string> ProcessInfo::environmentValue(const std::string& name) const {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

int ProcessInfo::processIdentifier() const {
    return static_cast<int>(::getpid());
}

std::vector<std::string> ProcessInfo::arguments() const {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    // Each argument ends in a zero byte, and empty ones are kept: the bytes "a\0\0b\0" give "a",
    // "" and "b". An unreadable file gives an empty list.
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string ProcessInfo::processName() const {
    return program_invocation_short_name;
}

double ProcessInfo::systemUptime() const {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace ns
