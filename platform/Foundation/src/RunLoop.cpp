/*
 * Forwards each call to the one MainCore: the three run functions differ in the condition,
 * deadline and final flag they give to drain, and stopMain asks the core to stop.
 */
#include "Foundation/RunLoop.h"

#include "DispatchCore.h"

namespace dispatch {

void RunLoop::runMain() {
    detail::MainCore::instance().drain(nullptr, DispatchTime::distantFuture(), true);
}

void RunLoop::stopMain() {
    detail::MainCore::instance().requestStop();
}

bool RunLoop::runMainUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    return detail::MainCore::instance().drain(&condition, DispatchTime::now() + timeoutSeconds, false);
}

void RunLoop::runMainFor(double seconds) {
    detail::MainCore::instance().drain(nullptr, DispatchTime::now() + seconds, false);
}

} // namespace dispatch
