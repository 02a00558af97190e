#pragma once
// A value guarded by its own Mutex: each read copies it under the lock, each write assigns under the lock. A read
// followed by a write is two separate locked steps.

#include "media/Mutex.h"

#include <utility>

template <class T> class Synchronized {
public:
    explicit Synchronized(T value) : value_(std::move(value)) {}
    Synchronized(const Synchronized&) = delete;
    Synchronized& operator=(const Synchronized&) = delete;

    T wrappedValue() const OVREL_EXCLUDES(mutex) {
        MutexLock hold(mutex);
        return value_;
    }
    void setWrappedValue(T value) OVREL_EXCLUDES(mutex) {
        MutexLock hold(mutex);
        value_ = std::move(value);
    }

    mutable Mutex mutex;

private:
    T value_ OVREL_GUARDED_BY(mutex);
};
