#pragma once
// A plain, non-recursive lock with a run-under-lock operation. A block run under it must not take the same
// Mutex again (that deadlocks); code that re-enters needs a recursive lock instead.
//
// Fields it guards are declared OVREL_GUARDED_BY(mutex) and touched inside a MutexLock scope, which clang's
// -Wthread-safety checks; a block run by executeWithLocking is not seen as holding the lock by that check.

#include "Foundation/ThreadSafety.h"

#include <mutex>
#include <type_traits>
#include <utility>

class OVREL_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Runs block with the lock held and returns its result; the lock is released on return and on a throw.
    template <class Block> std::invoke_result_t<Block&> executeWithLocking(Block&& block) OVREL_EXCLUDES(this) {
        std::lock_guard<std::mutex> hold(mutex_);
        return block();
    }

    void lock() OVREL_ACQUIRE() { mutex_.lock(); }
    void unlock() OVREL_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class OVREL_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) OVREL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() OVREL_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};
