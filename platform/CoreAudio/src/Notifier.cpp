/*
 * Delivers property-change callbacks on one background thread, so code that holds the world's lock
 * can announce a change without running a listener itself. changed() queues a shared pointer to
 * each matching registration and wakes run(), which takes entries in order and calls them with the
 * mutex released. current_ marks the call in progress; remove() and flush() wait on idle_ for it,
 * and the active flag makes run() skip entries whose listener has gone. shutdown() discards the
 * queue and ends the thread, after which changes are dropped.
 */
#include "Notifier.h"

#include <algorithm>

namespace halsim::detail {

namespace {
// Scope, element and client data count too, so one proc added with two clientData values is two
// listeners.
bool sameListener(const AudioObjectID object, const AudioObjectPropertyAddress& address,
                  AudioObjectPropertyListenerProc proc, void* clientData, AudioObjectID otherObject,
                  const AudioObjectPropertyAddress& otherAddress, AudioObjectPropertyListenerProc otherProc,
                  void* otherClientData) {
    return object == otherObject && address == otherAddress && proc == otherProc && clientData == otherClientData;
}
} // namespace

Notifier::Notifier() {
    // Started in the body, once the members are constructed, because run() uses the mutex and
    // queueChanged_ straight away.
    thread_ = std::thread([this] { run(); });
    ns::LockGuard lock(mutex_);
    threadID_ = thread_.get_id();
}

Notifier::~Notifier() {
    shutdown();
}

void Notifier::shutdown() {
    {
        ns::LockGuard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        queue_.clear();
    }
    queueChanged_.notify_all();
    // At exit a listener may still be blocked on something the exiting thread holds: do not wait for it.
    // The notifier outlives the process's end, so the thread never touches freed memory.
    if (thread_.joinable()) {
        thread_.detach();
    }
}

void Notifier::add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                   AudioObjectPropertyListenerProc proc, void* clientData) {
    ns::LockGuard lock(mutex_);
    for (const auto& r : registrations_) {
        if (sameListener(object, address, proc, clientData, r->object, r->address, r->proc, r->clientData)) {
            return;
        }
    }
    registrations_.push_back(std::make_shared<Registration>(Registration{object, address, proc, clientData}));
}

bool Notifier::remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                      AudioObjectPropertyListenerProc proc, void* clientData) {
    ns::UniqueLock lock(mutex_);
    bool found = false;
    std::erase_if(registrations_, [&](const RegistrationPtr& r) {
        if (sameListener(object, address, proc, clientData, r->object, r->address, r->proc, r->clientData)) {
            r->active = false; // queued calls of it are skipped
            found = true;
            return true;
        }
        return false;
    });
    // On the notification thread the running call may be the very one doing the removing, and it
    // would wait for itself for ever.
    if (std::this_thread::get_id() != threadID_) {
        lock.wait(idle_, [&]() OVREL_REQUIRES(mutex_) {
            return !current_ || !sameListener(object, address, proc, clientData, current_->object, current_->address,
                                              current_->proc, current_->clientData);
        });
    }
    return found;
}

void Notifier::changed(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                       bool anyScope) {
    ns::LockGuard lock(mutex_);
    if (stopping_) {
        return;
    }
    bool queued = false;
    // Repeated changes are not merged: two changes before a delivery queue two calls.
    for (const auto& r : registrations_) {
        if (r->object == object && r->address.mSelector == selector && r->address.mElement == 0 &&
            (anyScope || r->address.mScope == scope)) {
            queue_.push_back(r);
            queued = true;
        }
    }
    if (queued) {
        queueChanged_.notify_one();
    }
}

void Notifier::removeAll() {
    ns::LockGuard lock(mutex_);
    for (const auto& r : registrations_) {
        r->active = false;
    }
    registrations_.clear();
    queue_.clear();
    // The emptied queue may be what flush() is waiting for. A call already running is not waited
    // for here.
    idle_.notify_all();
}

std::size_t Notifier::count(AudioObjectID object) const {
    ns::LockGuard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(registrations_.begin(), registrations_.end(),
                                                  [&](const auto& r) { return r->object == object; }));
}

void Notifier::flush() {
    ns::UniqueLock lock(mutex_);
    // A listener that flushes keeps current_ set itself, so waiting here would never end.
    if (std::this_thread::get_id() == threadID_) {
        return;
    }
    lock.wait(idle_, [&]() OVREL_REQUIRES(mutex_) { return stopping_ || (queue_.empty() && !current_); });
}

bool Notifier::onNotificationThread() const {
    ns::LockGuard lock(mutex_);
    return std::this_thread::get_id() == threadID_;
}

void Notifier::run() {
    ns::UniqueLock lock(mutex_);
    for (;;) {
        lock.wait(queueChanged_, [&]() OVREL_REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            idle_.notify_all();
            return;
        }
        RegistrationPtr next = std::move(queue_.front());
        queue_.pop_front();
        // The test and the setting of current_ share one hold of the mutex, so remove() either
        // stops the call here or sees it in current_ and waits.
        if (next->active) {
            current_ = next;
            const AudioObjectPropertyAddress address = next->address;
            // Released so that the listener can call add(), remove() or changed(); next keeps the
            // registration alive if it is removed meanwhile.
            lock.unlock();
            next->proc(next->object, 1, &address, next->clientData);
            lock.lock();
            current_.reset();
        }
        idle_.notify_all();
    }
}

} // namespace halsim::detail
