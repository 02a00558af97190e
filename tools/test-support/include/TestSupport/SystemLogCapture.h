#pragma once
// The system log's lines kept for a test's checks while the capture lives; any thread may log meanwhile.
// Needs Foundation, which the code under test links.

#include <Foundation/SystemLog.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class SystemLogCapture {
public:
    SystemLogCapture() {
        ns::setSystemLogSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~SystemLogCapture() { ns::setSystemLogSink({}); }
    SystemLogCapture(const SystemLogCapture&) = delete;
    SystemLogCapture& operator=(const SystemLogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that start with one of the prefixes, in order.
    std::vector<std::string> startingWith(std::initializer_list<std::string_view> prefixes) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            if (std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return line.starts_with(p); })) {
                out.push_back(line);
            }
        }
        return out;
    }
    // Whether a line holds the text.
    bool contains(const std::string& text) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace testsupport
