#include "Foundation/Timer.h"

#include "DispatchCore.h"

namespace dispatch {

Timer::Timer(Key, double interval, bool repeats, Handler handler, std::shared_ptr<DispatchQueue> queue)
    : interval_(interval), repeats_(repeats), handler_(std::move(handler)), queue_(std::move(queue)) {}

std::shared_ptr<Timer> Timer::scheduledTimer(double intervalSeconds, bool repeats, Handler handler,
                                             std::shared_ptr<DispatchQueue> queue) {
    // A repeating timer needs a period; the platform takes a tenth of a millisecond as the least.
    const double interval = repeats && intervalSeconds < 0.0001 ? 0.0001 : intervalSeconds;
    auto timer = std::make_shared<Timer>(Key{}, interval, repeats, std::move(handler), std::move(queue));
    timer->arm(DispatchTime::now() + interval);
    return timer;
}

void Timer::arm(DispatchTime when) {
    // The scheduler's reference keeps the timer alive while it is valid.
    detail::scheduleAt(when, [self = shared_from_this(), when] { self->fire(when); });
}

void Timer::fire(DispatchTime scheduledFor) {
    std::shared_ptr<DispatchQueue> queue;
    {
        ns::LockGuard lock(mutex_);
        if (!valid_)
            return;
        if (repeats_) {
            auto next = scheduledFor + interval_;
            const auto now = DispatchTime::now();
            while (next <= now)
                next = next + interval_; // missed ticks are skipped, not queued
            arm(next);
        }
        if (firePending_)
            return; // the last tick has not run yet
        firePending_ = true;
        queue = queue_;
    }
    queue->async([self = shared_from_this()] { self->runHandler(); });
}

void Timer::runHandler() {
    Handler handler;
    {
        ns::LockGuard lock(mutex_);
        firePending_ = false;
        if (!valid_)
            return;
        handler = handler_; // a copy: the handler may invalidate the timer while it runs
        if (!repeats_) {
            valid_ = false;
            handler_ = nullptr;
        }
    }
    handler(*this);
}

void Timer::invalidate() {
    Handler dropped;
    ns::LockGuard lock(mutex_);
    valid_ = false;
    dropped.swap(handler_);
}

bool Timer::isValid() const {
    ns::LockGuard lock(mutex_);
    return valid_;
}

} // namespace dispatch
