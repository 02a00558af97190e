#pragma once
// In-process notifications by name.
//
// An observer gets the notifications of its name (any name when empty) from its object (any sender when
// null). Without a queue it runs synchronously on the posting thread, inside post(); with a queue it runs
// there asynchronously. After removeObserver returns, the observer is not called again (queued deliveries
// that have not started are dropped).

#include "Foundation/Error.h"
#include "Foundation/Locks.h"
#include "Foundation/ThreadSafety.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dispatch {
class DispatchQueue;
}

namespace ns {

struct Notification {
    std::string name;
    const void* object = nullptr;
    UserInfo userInfo;
};

class NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;
    // Keeps the registration; pass it to removeObserver.
    using ObserverToken = std::shared_ptr<const void>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    ObserverToken addObserver(std::string name, const void* object, std::shared_ptr<dispatch::DispatchQueue> queue,
                              Block block);
    // The same, keyed by an observer object, so that all its registrations can be removed at once.
    void addOwnedObserver(const void* observer, std::string name, const void* object, Block block);

    void removeObserver(const ObserverToken& token);
    // Every registration of the observer (name empty) or only those for the name.
    void removeObserver(const void* observer, const std::string& name = {});

    void post(const Notification& notification);
    void post(std::string name, const void* object = nullptr, UserInfo userInfo = {});

private:
    struct Registration;
    ns::Lock mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_ OVREL_GUARDED_BY(mutex_);
};

} // namespace ns
