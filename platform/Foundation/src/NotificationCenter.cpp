/*
 * Delivers notifications to registered blocks, chosen by name and object. Each registration is
 * shared between the list and the posts in progress, and mutex_ guards the list. post copies the
 * matching registrations under the lock, then calls their blocks directly or through their queue.
 * Removal takes a registration off the list and clears its active flag, which also stops
 * deliveries that a post has already picked but not begun.
 */
#include "Foundation/NotificationCenter.h"

#include "Foundation/DispatchQueue.h"

#include <algorithm>
#include <atomic>

namespace ns {

struct NotificationCenter::Registration {
    std::string name;
    const void* object = nullptr;
    const void* observer = nullptr;
    std::shared_ptr<dispatch::DispatchQueue> queue;
    Block block;
    std::atomic<bool> active{true};

    bool matches(const Notification& n) const {
        // An empty name or a null object in the registration acts as a wildcard, so a registration
        // with neither receives every notification.
        return (name.empty() || name == n.name) && (object == nullptr || object == n.object);
    }
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers may post while static objects go away at exit.
    static auto* center = new NotificationCenter();
    return *center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string name, const void* object,
                                                                  std::shared_ptr<dispatch::DispatchQueue> queue,
                                                                  Block block) {
    auto reg = std::make_shared<Registration>();
    reg->name = std::move(name);
    reg->object = object;
    reg->queue = std::move(queue);
    reg->block = std::move(block);
    ns::LockGuard lock(mutex_);
    registrations_.push_back(reg);
    // The token is the registration itself, and removeObserver finds it again by its address.
    return reg;
}

void NotificationCenter::addOwnedObserver(const void* observer, std::string name, const void* object, Block block) {
    auto reg = std::make_shared<Registration>();
    reg->name = std::move(name);
    reg->object = object;
    reg->observer = observer;
    reg->block = std::move(block);
    ns::LockGuard lock(mutex_);
    registrations_.push_back(std::move(reg));
}

void NotificationCenter::removeObserver(const ObserverToken& token) {
    ns::LockGuard lock(mutex_);
    std::erase_if(registrations_, [&](const std::shared_ptr<Registration>& r) {
        if (r.get() != token.get())
            return false;
        r->active = false;
        return true;
    });
}

void NotificationCenter::removeObserver(const void* observer, const std::string& name) {
    ns::LockGuard lock(mutex_);
    std::erase_if(registrations_, [&](const std::shared_ptr<Registration>& r) {
        // Registrations made by addObserver have a null observer, so without the null test a null
        // argument would remove them. An empty name matches all registrations of the given
        // observer.
        if (r->observer != observer || observer == nullptr || (!name.empty() && r->name != name))
            return false;
        r->active = false;
        return true;
    });
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Registration>> targets;
    {
        ns::LockGuard lock(mutex_);
        for (const auto& r : registrations_)
            if (r->matches(notification))
                targets.push_back(r);
    }
    // Outside the lock: an observer may post, add or remove observers itself.
    for (auto& r : targets) {
        if (r->queue) {
            // The block may run after post has returned, so the task holds its own copy of the
            // notification and a reference to the registration. The flag is read when the task
            // runs, so a removal in between still counts.
            r->queue->async([r, notification] {
                if (r->active)
                    r->block(notification);
            });
        } else if (r->active) {
            r->block(notification);
        }
    }
}

void NotificationCenter::post(std::string name, const void* object, UserInfo userInfo) {
    post(Notification{std::move(name), object, std::move(userInfo)});
}

} // namespace ns
