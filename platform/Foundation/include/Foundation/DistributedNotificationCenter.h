#pragma once
// Notifications meant for other processes. There are no such listeners here: each post is recorded (and
// appended to the file OVREL_SIM_JOURNAL as "distributed <name>"), and observers in this process get it
// synchronously on the posting thread.

#include "Foundation/Locks.h"
#include "Foundation/NotificationCenter.h"
#include "Foundation/ThreadSafety.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ns {

class DistributedNotificationCenter {
public:
    struct Posted {
        std::string name;
        std::optional<std::string> object;
        UserInfo userInfo;
        bool deliverImmediately = false;
    };

    static DistributedNotificationCenter& defaultCenter();

    void postNotificationName(const std::string& name, std::optional<std::string> object = std::nullopt,
                              UserInfo userInfo = {}, bool deliverImmediately = false);
    NotificationCenter::ObserverToken addObserver(std::string name, NotificationCenter::Block block);
    void removeObserver(const NotificationCenter::ObserverToken& token);

    std::vector<Posted> posted() const;
    void clearPosted();

private:
    DistributedNotificationCenter() = default;
    NotificationCenter local_;
    mutable ns::Lock mutex_;
    std::vector<Posted> posted_ OVREL_GUARDED_BY(mutex_);
};

} // namespace ns
