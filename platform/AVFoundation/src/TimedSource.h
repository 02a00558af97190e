/*
 * Runs a callback on its own thread at a fixed period, the first time one period after start().
 * The thread sleeps on a condition variable until the next deadline, so stop() can wake it early
 * through the flag that both share under the mutex. Destruction stops it too.
 */
#pragma once
// A source thread that calls tick() at a fixed period until stopped (stop() from tick itself is fine).

#include <Foundation/Locks.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

namespace avfx {

class TimedThread {
public:
    ~TimedThread() { stop(); }

    void start(std::chrono::nanoseconds period, std::function<void()> tick) {
        // Assigning to a std::thread that is still joinable would terminate the program, so an
        // earlier run ends first.
        stop();
        {
            ns::LockGuard lock(mutex_);
            stopping_ = false;
        }
        thread_ = std::thread([this, period, tick = std::move(tick)] {
            auto deadline = std::chrono::steady_clock::now() + period;
            for (;;) {
                {
                    ns::UniqueLock lock(mutex_);
                    if (lock.waitUntil(wake_, deadline, [&]() OVREL_REQUIRES(mutex_) { return stopping_; }))
                        return;
                }
                tick();
                deadline += period;
                // With a 10 ms period, a 30 ms tick leaves the deadline 20 ms behind and the next
                // ticks catch up; beyond 40 ms the missed ones are dropped.
                if (std::chrono::steady_clock::now() > deadline + period * 4)
                    deadline = std::chrono::steady_clock::now(); // fell far behind: do not burst
            }
        });
    }

    void stop() {
        {
            ns::LockGuard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

private:
    std::thread thread_;
    ns::Lock mutex_;
    std::condition_variable wake_;
    bool stopping_ OVREL_GUARDED_BY(mutex_) = false;
};

} // namespace avfx
