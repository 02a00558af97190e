#include "Foundation/DispatchGroup.h"

#include "Foundation/DispatchQueue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace dispatch {

struct DispatchGroup::State {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() {
    leave(*state_);
}

void DispatchGroup::leave(State& state) {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> due;
    {
        std::lock_guard lock(state.mutex);
        if (state.count == 0) {
            std::fputs("DispatchGroup: unbalanced leave()\n", stderr);
            std::abort();
        }
        if (--state.count > 0)
            return;
        due.swap(state.notifications);
        state.cv.notify_all();
    }
    for (auto& [queue, work] : due)
        queue->async(std::move(work));
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count > 0) {
            state_->notifications.emplace_back(std::move(queue), std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

DispatchTimeoutResult DispatchGroup::wait(DispatchTime deadline) {
    std::unique_lock lock(state_->mutex);
    auto empty = [&] { return state_->count == 0; };
    if (deadline == DispatchTime::distantFuture()) {
        state_->cv.wait(lock, empty);
        return DispatchTimeoutResult::success;
    }
    return state_->cv.wait_until(lock, deadline.point, empty) ? DispatchTimeoutResult::success
                                                              : DispatchTimeoutResult::timedOut;
}

} // namespace dispatch
