#pragma once
// Property listeners: one notification thread delivers, in order, the changes queued under the lock of
// the world; removal waits for a delivery of the same listener that is running.

#include <CoreAudio/AudioHardware.h>
#include <Foundation/Locks.h>
#include <Foundation/ThreadSafety.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace halsim::detail {

class Notifier {
public:
    Notifier();
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // A second add of the same listener is not a second registration.
    void add(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerProc proc,
             void* clientData);
    // False when no such listener was registered. Waits, unless called on the notification thread, until no
    // call of the listener runs; none is delivered afterwards.
    bool remove(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerProc proc,
                void* clientData);
    // Queues a call for every listener on the object's selector and element; anyScope matches listeners
    // on every scope (properties that are the same in every scope).
    void changed(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                 bool anyScope = false);
    void removeAll();
    std::size_t count(AudioObjectID object) const;
    void flush();
    bool onNotificationThread() const;
    // Ends the thread; further changes are dropped.
    void shutdown();

private:
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        AudioObjectPropertyListenerProc proc;
        void* clientData;
        bool active = true; // under the notifier's mutex_
    };
    using RegistrationPtr = std::shared_ptr<Registration>;

    void run();

    mutable ns::Lock mutex_;
    std::condition_variable queueChanged_;
    std::condition_variable idle_;
    std::vector<RegistrationPtr> registrations_ OVREL_GUARDED_BY(mutex_);
    std::deque<RegistrationPtr> queue_ OVREL_GUARDED_BY(mutex_);
    RegistrationPtr current_ OVREL_GUARDED_BY(mutex_);
    bool stopping_ OVREL_GUARDED_BY(mutex_) = false;
    std::thread thread_; // set by the constructor, let go by the one shutdown() that sets stopping_
    std::thread::id threadID_ OVREL_GUARDED_BY(mutex_);
};

} // namespace halsim::detail
