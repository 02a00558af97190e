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

    T wrappedValue() const {
        return mutex.executeWithLocking([this] { return value_; });
    }
    void setWrappedValue(T value) {
        mutex.executeWithLocking([this, &value] { value_ = std::move(value); });
    }

    mutable Mutex mutex;

private:
    T value_;
};
