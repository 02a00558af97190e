#include "Foundation/DispatchSemaphore.h"

namespace dispatch {

void DispatchSemaphore::signal() {
    std::lock_guard lock(mutex_);
    ++value_;
    cv_.notify_one();
}

DispatchTimeoutResult DispatchSemaphore::wait(DispatchTime deadline) {
    std::unique_lock lock(mutex_);
    auto available = [&] { return value_ > 0; };
    if (deadline == DispatchTime::distantFuture())
        cv_.wait(lock, available);
    else if (!cv_.wait_until(lock, deadline.point, available))
        return DispatchTimeoutResult::timedOut;
    --value_;
    return DispatchTimeoutResult::success;
}

} // namespace dispatch
