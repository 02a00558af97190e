#pragma once
// The standard library's locks with thread-safety attributes (Foundation/ThreadSafety.h), so that a field
// declared OVREL_GUARDED_BY one of them is checked by clang's -Wthread-safety:
//
//     ns::Lock lock;
//     std::deque<Task> tasks OVREL_GUARDED_BY(lock);
//     ...
//     ns::LockGuard hold(lock);     // or ns::UniqueLock hold(lock) to wait on a condition variable
//     tasks.push_back(task);
//
// The types cost nothing over the standard ones: every operation is inline.

#include "Foundation/ThreadSafety.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace ns {

// A non-recursive lock (std::mutex).
class OVREL_CAPABILITY("mutex") Lock {
public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() OVREL_ACQUIRE() { mutex_.lock(); }
    void unlock() OVREL_RELEASE() { mutex_.unlock(); }
    bool try_lock() OVREL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // The standard mutex, for a std::unique_lock that a condition variable needs (see UniqueLock).
    std::mutex& native() OVREL_RETURN_CAPABILITY(this) { return mutex_; }

private:
    std::mutex mutex_;
};

// A lock that the thread holding it may take again (std::recursive_mutex).
class OVREL_CAPABILITY("mutex") RecursiveLock {
public:
    RecursiveLock() = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock() OVREL_ACQUIRE() { mutex_.lock(); }
    void unlock() OVREL_RELEASE() { mutex_.unlock(); }
    bool try_lock() OVREL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a lock for its scope (std::lock_guard).
template <class Lockable> class OVREL_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Lockable& lockable) OVREL_ACQUIRE(lockable) : lockable_(lockable) { lockable_.lock(); }
    ~LockGuard() OVREL_RELEASE() { lockable_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lockable& lockable_;
};

// Holds a Lock for its scope and can give it up and take it again, or wait on a condition variable with it
// (std::unique_lock). While a wait sleeps the lock is free; the analysis counts it as held throughout. A
// predicate that reads guarded fields says so: [&]() OVREL_REQUIRES(lock) { return !tasks.empty(); }.
class OVREL_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Lock& lock) OVREL_ACQUIRE(lock) : lock_(lock.native()) {}
    ~UniqueLock() OVREL_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() OVREL_ACQUIRE() { lock_.lock(); }
    void unlock() OVREL_RELEASE() { lock_.unlock(); }

    void wait(std::condition_variable& condition) { condition.wait(lock_); }
    template <class Predicate> void wait(std::condition_variable& condition, Predicate stop) {
        condition.wait(lock_, std::move(stop));
    }
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& condition,
                             const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition.wait_until(lock_, deadline);
    }
    template <class Clock, class Duration, class Predicate>
    bool waitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline,
                   Predicate stop) {
        return condition.wait_until(lock_, deadline, std::move(stop));
    }
    template <class Rep, class Period, class Predicate>
    bool waitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& timeout,
                 Predicate stop) {
        return condition.wait_for(lock_, timeout, std::move(stop));
    }

    // The standard lock, for interfaces that take one.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace ns
