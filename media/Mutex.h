#pragma once
// A plain, non-recursive lock with a run-under-lock operation. A block run under it must not take the same
// Mutex again (that deadlocks); code that re-enters needs a recursive lock instead.

#include <mutex>
#include <type_traits>
#include <utility>

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Runs block with the lock held and returns its result; the lock is released on return and on a throw.
    template <class Block> std::invoke_result_t<Block&> executeWithLocking(Block&& block) {
        std::lock_guard<std::mutex> hold(mutex_);
        return block();
    }

private:
    std::mutex mutex_;
};
