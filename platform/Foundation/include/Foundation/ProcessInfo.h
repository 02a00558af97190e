#pragma once
// Facts about the running process.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ns {

class ProcessInfo {
public:
    static ProcessInfo& processInfo();

    // A snapshot of the environment at the time of the call.
    std::map<std::string, std::string> environment() const;
    std::optional<std::string> environmentValue(const std::string& name) const;
    int processIdentifier() const;
    // Every argument, the program path first.
    std::vector<std::string> arguments() const;
    std::string processName() const;
    // Seconds since boot, on the monotonic clock.
    double systemUptime() const;

private:
    ProcessInfo() = default;
};

} // namespace ns
