/*
 * Runs tasks at their deadlines on a single thread, which starts with the first task added.
 * Waiting tasks sit in a multimap ordered by time, so the front entry is the next one due and
 * equal times keep their order of arrival.
 */
#include "DispatchCore.h"

#include <map>
#include <thread>

namespace dispatch::detail {

namespace {

// One thread for every deadline of the process; it only hands work to queues.
class Scheduler {
public:
    void add(DispatchTime when, Task fire) {
        ns::LockGuard lock(mutex_);
        const bool earliest = entries_.empty() || when.point < entries_.begin()->first;
        entries_.emplace(when.point, std::move(fire));
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        } else if (earliest) {
            // Only a new front entry shortens the current wait; for a later one the thread wakes
            // soon enough anyway.
            cv_.notify_one();
        }
    }

private:
    void run() {
        nameCurrentThread("dispatch.timers");
        ns::UniqueLock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                lock.wait(cv_);
                continue;
            }
            const auto next = entries_.begin()->first;
            if (DispatchTime::Clock::now() < next) {
                lock.waitUntil(cv_, next);
                // The front is looked up again after each wait, as an earlier task may have come
                // in or the wake-up may be spurious.
                continue;
            }
            Task fire = std::move(entries_.begin()->second);
            entries_.erase(entries_.begin());
            // The task runs and is destroyed without the lock, so it can call scheduleAt, which
            // takes the same mutex.
            lock.unlock();
            fire();
            fire = nullptr;
            lock.lock();
        }
    }

    ns::Lock mutex_;
    std::condition_variable cv_;
    std::multimap<DispatchTime::Clock::time_point, Task> entries_ OVREL_GUARDED_BY(mutex_);
    bool started_ OVREL_GUARDED_BY(mutex_) = false;
};

} // namespace

void scheduleAt(DispatchTime when, Task fire) {
    // Never destroyed: its thread may run while static objects go away at exit.
    static auto* scheduler = new Scheduler();
    scheduler->add(when, std::move(fire));
}

} // namespace dispatch::detail
