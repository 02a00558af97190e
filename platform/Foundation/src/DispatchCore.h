#pragma once
// The machinery behind the dispatch handles: queue cores, the held-queue record of each thread, the
// deadline scheduler and the main queue's task list.

#include "Foundation/DispatchTime.h"
#include "Foundation/Locks.h"
#include "Foundation/ThreadSafety.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dispatch::detail {

using Task = std::function<void()>;

class QueueCore {
public:
    virtual ~QueueCore() = default;
    virtual void async(Task task) = 0;
    virtual void sync(const std::function<void()>& work) = 0;
    // The last handle is gone: finish what is queued, then stop.
    virtual void release() {}
    virtual bool isCurrent() const;
};

// Marks the calling thread as running on a queue for its lifetime.
class Holding {
public:
    explicit Holding(const QueueCore* core);
    ~Holding();
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    const QueueCore* core_;
};
bool isHeldByCurrentThread(const QueueCore* core);

// Runs each function on its own thread-free timeline: at or after its deadline, on the scheduler's thread;
// the functions only hand work to queues.
void scheduleAt(DispatchTime when, Task fire);

// The main queue: its tasks wait here until the run loop takes them.
class MainCore final : public QueueCore {
public:
    void async(Task task) override;
    void sync(const std::function<void()>& work) override;
    bool isCurrent() const override;

    // Runs tasks until stop is requested, condition() holds or the deadline passes. Returns whether condition()
    // held.
    bool drain(const std::function<bool()>* condition, DispatchTime deadline, bool untilStopped);
    void requestStop();

    static MainCore& instance();

private:
    ns::Lock mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_ OVREL_GUARDED_BY(mutex_);
    bool stopRequested_ OVREL_GUARDED_BY(mutex_) = false;
};

std::shared_ptr<QueueCore> makeSerialCore(const std::string& label);
std::shared_ptr<QueueCore> globalCore();
std::shared_ptr<QueueCore> mainCore();

void nameCurrentThread(const std::string& name);

} // namespace dispatch::detail
