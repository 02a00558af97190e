/*
 * Sends each message to the installed sink, or to syslog when there is none.
 */
#include "Foundation/SystemLog.h"

#include "Foundation/Locks.h"

#include <syslog.h>

#include <string>

namespace ns {

namespace {

ns::Lock sinkMutex;
std::function<void(std::string_view)>& sink() OVREL_REQUIRES(sinkMutex) {
    static std::function<void(std::string_view)> s;
    return s;
}

} // namespace

void systemLog(std::string_view message) {
    {
        ns::LockGuard lock(sinkMutex);
        if (sink()) {
            sink()(message);
            return;
        }
    }
    // syslog needs a terminated string, which a view doesn't promise. The fixed format keeps
    // percent signs in the message as plain text.
    const std::string text(message);
    ::syslog(LOG_USER | LOG_INFO, "%s", text.c_str());
}

void setSystemLogSink(std::function<void(std::string_view)> newSink) {
    ns::LockGuard lock(sinkMutex);
    sink() = std::move(newSink);
}

} // namespace ns
