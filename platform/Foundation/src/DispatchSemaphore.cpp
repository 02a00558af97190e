/*
 * A counting semaphore: signal adds a unit and wakes one waiter, and wait takes a unit or times
 * out.
 */
#include "Foundation/DispatchSemaphore.h"

namespace dispatch {

void DispatchSemaphore::signal() {
    ns::LockGuard lock(mutex_);
    ++value_;
    cv_.notify_one();
}

DispatchTimeoutResult DispatchSemaphore::wait(DispatchTime deadline) {
    ns::UniqueLock lock(mutex_);
    auto available = [&]() OVREL_REQUIRES(mutex_) { return value_ > 0; };
    if (deadline == DispatchTime::distantFuture())
        lock.wait(cv_, available);
    else if (!lock.waitUntil(cv_, deadline.point, available))
        return DispatchTimeoutResult::timedOut;
    // Still under the lock that saw a positive value, so two waiters cannot take the same unit.
    --value_;
    return DispatchTimeoutResult::success;
}

} // namespace dispatch
