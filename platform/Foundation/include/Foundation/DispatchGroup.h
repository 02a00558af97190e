#pragma once
// Counts outstanding work; notifies or wakes waiters when the count returns to zero.

#include "Foundation/DispatchTime.h"

#include <functional>
#include <memory>

namespace dispatch {

class DispatchQueue;

class DispatchGroup {
public:
    DispatchGroup();
    DispatchGroup(const DispatchGroup&) = delete;
    DispatchGroup& operator=(const DispatchGroup&) = delete;

    void enter();
    // A leave without a matching enter is a programming error and ends the process.
    void leave();
    // Queues the work on the queue once the group is empty (at once when it is empty now); each call gives one
    // notification.
    void notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> work);
    DispatchTimeoutResult wait(DispatchTime deadline = DispatchTime::distantFuture());
    DispatchTimeoutResult wait(double timeoutSeconds) { return wait(DispatchTime::now() + timeoutSeconds); }

    struct State;

private:
    friend class DispatchQueue;
    static void leave(State& state);
    std::shared_ptr<State> state_;
};

} // namespace dispatch
