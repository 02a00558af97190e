#pragma once
// Failures that tests arm for calls no real input makes fail on demand: an armed fault makes the next matching
// call return the fault's value instead of doing its work. One table per framework, for the calls of its enum:
//
//     ns::FaultInjection<CMTestCall, OSStatus> faults;              // the framework's, one for the process
//     ...
//     if (OSStatus status; faults.take(CMTestCall::SampleBufferCreate, status))  // in the call
//         return status;
//     ...
//     faults.failNextCalls(CMTestCall::SampleBufferCreate, kCMSampleBufferError_AllocationFailed, 2);  // a test
//
// Nothing is armed outside tests, and then a call costs one atomic load and takes no lock: calls on a real-time
// thread (an audio unit's render) may take faults. A fault may carry a detail (a property ID, say) that the
// call must match; detail 0 matches any call.

#include "Foundation/Locks.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ns {

template <typename Call, typename Value> class FaultInjection {
public:
    FaultInjection() = default;
    FaultInjection(const FaultInjection&) = delete;
    FaultInjection& operator=(const FaultInjection&) = delete;

    // The next `count` calls of `call` fail with `value`, in place of whatever was armed for that call (a count
    // of 0 or less leaves nothing armed for it).
    void failNextCalls(Call call, Value value, int count = 1) OVREL_EXCLUDES(lock_) {
        LockGuard hold(lock_);
        std::erase_if(entries_, [&](const Entry& entry) { return entry.call == call; });
        if (count > 0) {
            entries_.push_back({call, 0, value, count});
        }
        armed_.store(entries_.size(), std::memory_order_release);
    }

    // One more fault behind those armed: the next call of `call` with this detail (any detail, for 0) fails.
    void failNext(Call call, Value value, std::uint32_t detail = 0) OVREL_EXCLUDES(lock_) {
        LockGuard hold(lock_);
        entries_.push_back({call, detail, value, 1});
        armed_.store(entries_.size(), std::memory_order_release);
    }

    // The value of the first armed fault that this call matches, which it uses up; nothing when none is armed.
    std::optional<Value> take(Call call, std::uint32_t detail = 0) OVREL_EXCLUDES(lock_) {
        if (armed_.load(std::memory_order_acquire) == 0) {
            return std::nullopt;
        }
        LockGuard hold(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->call == call && (it->detail == 0 || it->detail == detail)) {
                const Value value = it->value;
                if (--it->remaining == 0) {
                    entries_.erase(it);
                    armed_.store(entries_.size(), std::memory_order_release);
                }
                return value;
            }
        }
        return std::nullopt;
    }

    // The same for a call that returns what it sets: true, with the fault's value in `value`, when it fails.
    bool take(Call call, Value& value, std::uint32_t detail = 0) OVREL_EXCLUDES(lock_) {
        if (auto injected = take(call, detail)) {
            value = *injected;
            return true;
        }
        return false;
    }

    void reset() OVREL_EXCLUDES(lock_) {
        LockGuard hold(lock_);
        entries_.clear();
        armed_.store(0, std::memory_order_release);
    }

private:
    struct Entry {
        Call call;
        std::uint32_t detail;
        Value value;
        int remaining;
    };

    Lock lock_;
    std::vector<Entry> entries_ OVREL_GUARDED_BY(lock_);
    // How many entries there are: read before the lock, so that a call takes it only while a fault is armed.
    std::atomic<std::size_t> armed_{0};
};

} // namespace ns
