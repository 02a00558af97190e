#include "Foundation/SystemLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace ns {

namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> s;
    return s;
}

} // namespace

void systemLog(std::string_view message) {
    {
        std::lock_guard lock(sinkMutex);
        if (sink()) {
            sink()(message);
            return;
        }
    }
    const std::string text(message);
    ::syslog(LOG_USER | LOG_INFO, "%s", text.c_str());
}

void setSystemLogSink(std::function<void(std::string_view)> newSink) {
    std::lock_guard lock(sinkMutex);
    sink() = std::move(newSink);
}

} // namespace ns
