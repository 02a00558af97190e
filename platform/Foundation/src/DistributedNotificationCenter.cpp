/*
 * Records each posted notification and then passes it to a local notification center, which holds
 * the observers. The record grows until clearPosted empties it, and posted returns a copy that
 * later posts don't change.
 */
#include "Foundation/DistributedNotificationCenter.h"

#include <cstdlib>
#include <fstream>

namespace ns {

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    static DistributedNotificationCenter* center = new DistributedNotificationCenter(); // never destroyed
    return *center;
}

void DistributedNotificationCenter::postNotificationName(const std::string& name, std::optional<std::string> object,
                                                         UserInfo userInfo, bool deliverImmediately) {
    {
        // The lock covers the record alone and is released before delivery, so an observer run by
        // the post can call posted() or post again without deadlock.
        ns::LockGuard lock(mutex_);
        posted_.push_back({name, object, userInfo, deliverImmediately});
    }
    if (const char* path = std::getenv("OVREL_SIM_JOURNAL"))
        std::ofstream(path, std::ios::app) << "distributed " << name << "\n";
    // Observers are given the name and userInfo; object and deliverImmediately go no further than
    // the record.
    local_.post(name, nullptr, std::move(userInfo));
}

NotificationCenter::ObserverToken DistributedNotificationCenter::addObserver(std::string name,
                                                                             NotificationCenter::Block block) {
    return local_.addObserver(std::move(name), nullptr, nullptr, std::move(block));
}

void DistributedNotificationCenter::removeObserver(const NotificationCenter::ObserverToken& token) {
    local_.removeObserver(token);
}

std::vector<DistributedNotificationCenter::Posted> DistributedNotificationCenter::posted() const {
    ns::LockGuard lock(mutex_);
    return posted_;
}

void DistributedNotificationCenter::clearPosted() {
    ns::LockGuard lock(mutex_);
    posted_.clear();
}

} // namespace ns
