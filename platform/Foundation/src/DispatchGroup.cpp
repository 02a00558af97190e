/*
 * Counts outstanding work and reports when the count falls to zero. enter and leave change the
 * count under one mutex; the leave that reaches zero wakes the wait callers and hands the stored
 * notifications to their queues. Each leave needs an earlier enter, and a surplus one aborts the
 * process.
 */
#include "Foundation/DispatchGroup.h"

#include "Foundation/DispatchQueue.h"

#include "Foundation/Locks.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace dispatch {

// Shared ownership lets a task queued with the group still leave after the DispatchGroup object is
// gone.
struct DispatchGroup::State {
    ns::Lock mutex;
    std::condition_variable cv;
    long count OVREL_GUARDED_BY(mutex) = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications OVREL_GUARDED_BY(mutex);
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
    ns::LockGuard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() {
    leave(*state_);
}

void DispatchGroup::leave(State& state) {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> due;
    {
        ns::LockGuard lock(state.mutex);
        if (state.count == 0) {
            std::fputs("DispatchGroup: unbalanced leave()\n", stderr);
            std::abort();
        }
        if (--state.count > 0)
            return;
        // The swap empties the stored list, so a notification is posted once even if the group
        // fills and empties again.
        due.swap(state.notifications);
        state.cv.notify_all();
    }
    // Posted after the lock is dropped, so the group's mutex is not held while a queue takes its
    // own.
    for (auto& [queue, work] : due)
        queue->async(std::move(work));
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> work) {
    {
        ns::LockGuard lock(state_->mutex);
        if (state_->count > 0) {
            state_->notifications.emplace_back(std::move(queue), std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

DispatchTimeoutResult DispatchGroup::wait(DispatchTime deadline) {
    ns::UniqueLock lock(state_->mutex);
    auto empty = [&]() OVREL_REQUIRES(state_->mutex) { return state_->count == 0; };
    if (deadline == DispatchTime::distantFuture()) {
        lock.wait(state_->cv, empty);
        return DispatchTimeoutResult::success;
    }
    return lock.waitUntil(state_->cv, deadline.point, empty) ? DispatchTimeoutResult::success
                                                             : DispatchTimeoutResult::timedOut;
}

} // namespace dispatch
