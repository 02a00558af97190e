/*
 * Runs a callback on a thread of its own, waiting between calls on a condition variable that wakes
 * for the next deadline or for a stop. start() first ends an earlier run, then clears the stop
 * flag and launches the loop. The callback runs without the mutex held, which is what lets it call
 * stop().
 */
#pragma once
// A source thread that calls tick() at a fixed period until stopped (stop() from tick itself is fine).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace avfx {

class TimedThread {
public:
    ~TimedThread() { stop(); }

    void start(std::chrono::nanoseconds period, std::function<void()> tick) {
        stop();
        {
            std::lock_guard lock(mutex_);
            stopping_ = false;
        }
        thread_ = std::thread([this, period, tick = std::move(tick)] {
            auto deadline = std::chrono::steady_clock::now() + period;
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    if (wake_.wait_until(lock, deadline, [&] { return stopping_; }))
                        return;
                }
                tick();
                // Counted from the previous deadline, not from now, so the time tick() takes does
                // not add up as drift.
                deadline += period;
                if (std::chrono::steady_clock::now() > deadline + period * 4)
                    deadline = std::chrono::steady_clock::now(); // fell far behind: do not burst
            }
        });
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            // A thread cannot join itself. It is detached instead, and the loop returns at its
            // next wait.
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

} // namespace avfx
