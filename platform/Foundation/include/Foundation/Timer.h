#pragma once
// Timers whose handler runs on a queue (the main queue unless another is given).
//
// A scheduled timer is kept alive by the system until it is invalidated (or, for a one-shot timer, until it
// has fired), so its holder may keep only a weak reference. invalidate() drops the handler at once; called on
// the timer's queue it guarantees that the handler does not run again. A repeating timer that falls behind
// skips the missed ticks rather than queueing them.

#include "Foundation/DispatchQueue.h"
#include "Foundation/Locks.h"
#include "Foundation/ThreadSafety.h"

#include <functional>
#include <memory>
#include <mutex>

namespace dispatch {

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Handler = std::function<void(Timer&)>;

    static std::shared_ptr<Timer> scheduledTimer(double intervalSeconds, bool repeats, Handler handler,
                                                 std::shared_ptr<DispatchQueue> queue = DispatchQueue::main());

    void invalidate();
    bool isValid() const;
    double timeInterval() const { return interval_; }
    bool repeats() const { return repeats_; }

private:
    struct Key {};

public:
    Timer(Key, double interval, bool repeats, Handler handler, std::shared_ptr<DispatchQueue> queue);

private:
    void arm(DispatchTime when);
    void fire(DispatchTime scheduledFor) OVREL_EXCLUDES(mutex_);
    void runHandler() OVREL_EXCLUDES(mutex_);

    const double interval_;
    const bool repeats_;
    mutable ns::Lock mutex_;
    Handler handler_ OVREL_GUARDED_BY(mutex_);
    std::shared_ptr<DispatchQueue> queue_ OVREL_GUARDED_BY(mutex_);
    bool valid_ OVREL_GUARDED_BY(mutex_) = true;
    bool firePending_ OVREL_GUARDED_BY(mutex_) = false;
};

} // namespace dispatch
