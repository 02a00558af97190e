/*
 * Threads share one count kept under a lock, with a condition variable to sleep on until a signal
 * or a deadline.
 */
#pragma once
// A counting semaphore.

#include "Foundation/DispatchTime.h"
#include "Foundation/Locks.h"

#include <condition_variable>
#include <mutex>

namespace dispatch {

class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long value = 0) : value_(value) {}
    DispatchSemaphore(const DispatchSemaphore&) = delete;
    DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

    void signal();
    DispatchTimeoutResult wait(DispatchTime deadline = DispatchTime::distantFuture());
    // Fixes the deadline once, on entry: wait(0.5) becomes now plus half a second on the monotonic
    // clock, so wall-clock changes don't move it.
    DispatchTimeoutResult wait(double timeoutSeconds) { return wait(DispatchTime::now() + timeoutSeconds); }

private:
    ns::Lock mutex_;
    std::condition_variable cv_;
    long value_ OVREL_GUARDED_BY(mutex_);
};

} // namespace dispatch
