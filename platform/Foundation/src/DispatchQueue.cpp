#include "Foundation/DispatchQueue.h"

#include "DispatchCore.h"
#include "Foundation/DispatchGroup.h"
#include "Foundation/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace dispatch {

namespace detail {

namespace {

thread_local std::vector<const QueueCore*> heldQueues;

// An idle serial-queue or pool thread ends after this long; the next task starts a new one.
constexpr auto kIdleThreadLifetime = std::chrono::seconds(5);

// One sync call waiting behind the tasks queued before it.
struct SyncTurn {
    bool started = false;
    bool finished = false;
};

class SerialCore final : public QueueCore, public std::enable_shared_from_this<SerialCore> {
public:
    explicit SerialCore(std::string label) : label_(std::move(label)) {}

    void async(Task task) override {
        bool notify = false;
        {
            ns::LockGuard lock(mutex_);
            items_.push_back(Item{std::move(task), nullptr});
            notify = workerAlive_;
            if (!workerAlive_)
                wakeLocked();
        }
        // Outside the lock: a worker woken while we still held it would only block on it again, one more
        // sleep and wake-up for every task.
        if (notify)
            cv_.notify_all();
    }

    void sync(const std::function<void()>& work) override {
        if (isHeldByCurrentThread(this)) {
            work(); // already inside this queue: waiting for ourselves would never end
            return;
        }
        ns::UniqueLock lock(mutex_);
        std::shared_ptr<SyncTurn> turn;
        if (!busy_ && items_.empty()) {
            busy_ = true; // the queue is idle: take it on this thread
        } else {
            turn = std::make_shared<SyncTurn>();
            items_.push_back(Item{nullptr, turn});
            wakeLocked();
            lock.wait(cv_, [&] { return turn->started; });
        }
        lock.unlock();
        std::exception_ptr failure;
        {
            Holding holding(this);
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        lock.lock();
        if (turn) {
            turn->finished = true; // the worker still holds the queue for us and resumes
            cv_.notify_all();
        } else {
            busy_ = false;
            if (!items_.empty())
                wakeLocked();
        }
        lock.unlock();
        if (failure)
            std::rethrow_exception(failure);
    }

    void release() override {
        ns::LockGuard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    struct Item {
        Task task;
        std::shared_ptr<SyncTurn> turn;
    };

    void wakeLocked() OVREL_REQUIRES(mutex_) {
        if (workerAlive_) {
            cv_.notify_all();
            return;
        }
        workerAlive_ = true;
        std::thread([self = shared_from_this()] { self->work(); }).detach();
    }

    void work() {
        nameCurrentThread(label_);
        ns::UniqueLock lock(mutex_);
        for (;;) {
            const bool ready = lock.waitFor(cv_, kIdleThreadLifetime, [&]() OVREL_REQUIRES(mutex_) {
                return (!busy_ && !items_.empty()) || (released_ && items_.empty() && !busy_);
            });
            if (!ready || items_.empty())
                break; // idle for long, or released with nothing left
            Item item = std::move(items_.front());
            items_.pop_front();
            busy_ = true;
            if (item.turn) {
                item.turn->started = true;
                cv_.notify_all();
                lock.wait(cv_, [&] { return item.turn->finished; });
            } else {
                lock.unlock();
                {
                    Holding holding(this);
                    item.task();
                    item.task = nullptr; // captures go while the queue is still held, outside the lock
                }
                lock.lock();
            }
            busy_ = false;
        }
        workerAlive_ = false;
        // A sync caller may have queued behind a busy queue just as it went idle: it needs a worker.
        if (!items_.empty()) {
            workerAlive_ = true;
            lock.unlock();
            std::thread([self = shared_from_this()] { self->work(); }).detach();
        }
    }

    const std::string label_;
    // Also guards the SyncTurn records of the queued sync calls.
    ns::Lock mutex_;
    std::condition_variable cv_;
    std::deque<Item> items_ OVREL_GUARDED_BY(mutex_);
    bool busy_ OVREL_GUARDED_BY(mutex_) = false;
    bool workerAlive_ OVREL_GUARDED_BY(mutex_) = false;
    bool released_ OVREL_GUARDED_BY(mutex_) = false;
};

// A concurrent queue over a pool that adds a thread whenever a task finds every thread busy, so that tasks
// that block never starve the others.
class GlobalCore final : public QueueCore {
public:
    void async(Task task) override {
        {
            ns::LockGuard lock(mutex_);
            tasks_.push_back(std::move(task));
            if (idle_ == 0) {
                ++threads_;
                std::thread([this] { work(); }).detach();
                return;
            }
        }
        cv_.notify_one(); // outside the lock, as in the serial queue
    }

    void sync(const std::function<void()>& work) override {
        Holding holding(this);
        work();
    }

private:
    void work() {
        nameCurrentThread("global");
        ns::UniqueLock lock(mutex_);
        for (;;) {
            ++idle_;
            const bool ready =
                lock.waitFor(cv_, kIdleThreadLifetime, [&]() OVREL_REQUIRES(mutex_) { return !tasks_.empty(); });
            --idle_;
            if (!ready)
                break;
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            {
                Holding holding(this);
                task();
                task = nullptr;
            }
            lock.lock();
        }
        --threads_;
    }

    ns::Lock mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_ OVREL_GUARDED_BY(mutex_);
    int threads_ OVREL_GUARDED_BY(mutex_) = 0;
    int idle_ OVREL_GUARDED_BY(mutex_) = 0;
};

} // namespace

bool QueueCore::isCurrent() const {
    return isHeldByCurrentThread(this);
}

Holding::Holding(const QueueCore* core) : core_(core) {
    heldQueues.push_back(core);
}
Holding::~Holding() {
    heldQueues.pop_back();
}

bool isHeldByCurrentThread(const QueueCore* core) {
    return std::find(heldQueues.begin(), heldQueues.end(), core) != heldQueues.end();
}

void nameCurrentThread(const std::string& name) {
    // The kernel keeps 15 bytes; the end of a reverse-domain label says most.
    const std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
    ::pthread_setname_np(::pthread_self(), shortName.c_str());
}

std::shared_ptr<QueueCore> makeSerialCore(const std::string& label) {
    return std::make_shared<SerialCore>(label);
}

std::shared_ptr<QueueCore> globalCore() {
    // Lives for the whole process: pool threads may still run while static objects are destroyed.
    static auto* core = new std::shared_ptr<QueueCore>(std::make_shared<GlobalCore>());
    return *core;
}

std::shared_ptr<QueueCore> mainCore() {
    static auto* core =
        new std::shared_ptr<QueueCore>(std::shared_ptr<QueueCore>(&MainCore::instance(), [](QueueCore*) {}));
    return *core;
}

// Main queue -----------------------------------------------------------------------------------------------

MainCore& MainCore::instance() {
    static auto* core = new MainCore();
    return *core;
}

void MainCore::async(Task task) {
    ns::LockGuard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
}

void MainCore::sync(const std::function<void()>& work) {
    if (ns::Thread::isMainThread() || isHeldByCurrentThread(this)) {
        Holding holding(this);
        work();
        return;
    }
    // Runs on the main thread, as the platform does; this thread waits.
    struct Waiter {
        ns::Lock m;
        std::condition_variable cv;
        bool done OVREL_GUARDED_BY(m) = false;
        std::exception_ptr failure; // written before done is set, read after
    };
    auto waiter = std::make_shared<Waiter>();
    async([waiter, &work] {
        try {
            work();
        } catch (...) {
            waiter->failure = std::current_exception();
        }
        ns::LockGuard lock(waiter->m);
        waiter->done = true;
        waiter->cv.notify_all();
    });
    {
        ns::UniqueLock lock(waiter->m);
        while (!waiter->done) {
            lock.wait(waiter->cv);
        }
    }
    if (waiter->failure)
        std::rethrow_exception(waiter->failure);
}

bool MainCore::isCurrent() const {
    return ns::Thread::isMainThread() || isHeldByCurrentThread(this);
}

void MainCore::requestStop() {
    ns::LockGuard lock(mutex_);
    stopRequested_ = true;
    cv_.notify_all();
}

bool MainCore::drain(const std::function<bool()>* condition, DispatchTime deadline, bool untilStopped) {
    // Wakes now and then so that a condition changed by another thread is noticed without a post.
    constexpr auto kPoll = std::chrono::milliseconds(5);
    for (;;) {
        if (condition && (*condition)())
            return true;
        Task task;
        {
            ns::UniqueLock lock(mutex_);
            if (untilStopped && stopRequested_) {
                stopRequested_ = false;
                return false;
            }
            const auto now = DispatchTime::Clock::now();
            if (now >= deadline.point)
                return condition && (*condition)();
            if (tasks_.empty() && !condition && deadline == DispatchTime::distantFuture()) {
                lock.wait(cv_,
                          [&]() OVREL_REQUIRES(mutex_) { return !tasks_.empty() || (untilStopped && stopRequested_); });
                continue;
            }
            if (tasks_.empty()) {
                auto wakeAt = deadline.point;
                if (condition && wakeAt - now > kPoll)
                    wakeAt = now + kPoll;
                lock.waitUntil(cv_, wakeAt, [&]() OVREL_REQUIRES(mutex_) {
                    return !tasks_.empty() || (untilStopped && stopRequested_);
                });
                continue;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        Holding holding(this);
        task();
    }
}

} // namespace detail

const char* qosName(QoS qos) {
    switch (qos) {
    case QoS::unspecified:
        return "unspecified";
    case QoS::background:
        return "background";
    case QoS::utility:
        return "utility";
    case QoS::default_:
        return "default";
    case QoS::userInitiated:
        return "userInitiated";
    case QoS::userInteractive:
        return "userInteractive";
    }
    return "unspecified";
}

DispatchQueue::DispatchQueue(std::string label, QoS qos)
    : label_(std::move(label)), qos_(qos), core_(detail::makeSerialCore(label_)) {}

DispatchQueue::DispatchQueue(std::string label, QoS qos, std::shared_ptr<detail::QueueCore> core)
    : label_(std::move(label)), qos_(qos), core_(std::move(core)) {}

DispatchQueue::~DispatchQueue() {
    core_->release();
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    static auto* queue = new std::shared_ptr<DispatchQueue>(
        new DispatchQueue("com.apple.main-thread", QoS::userInteractive, detail::mainCore()));
    return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QoS qos) {
    // One pool serves every class; the class is only a name.
    static auto* queues = [] {
        auto* all = new std::vector<std::shared_ptr<DispatchQueue>>();
        for (QoS q :
             {QoS::unspecified, QoS::background, QoS::utility, QoS::default_, QoS::userInitiated, QoS::userInteractive})
            all->push_back(std::shared_ptr<DispatchQueue>(
                new DispatchQueue(std::string("global.") + qosName(q), q, detail::globalCore())));
        return all;
    }();
    return (*queues)[static_cast<std::size_t>(qos)];
}

void DispatchQueue::async(std::function<void()> work) {
    core_->async(std::move(work));
}

void DispatchQueue::async(DispatchGroup& group, std::function<void()> work) {
    group.enter();
    core_->async([state = group.state_, work = std::move(work)]() mutable {
        work();
        work = nullptr;
        DispatchGroup::leave(*state);
    });
}

void DispatchQueue::asyncAfter(DispatchTime deadline, std::function<void()> work) {
    detail::scheduleAt(deadline, [core = core_, work = std::move(work)]() mutable { core->async(std::move(work)); });
}

void DispatchQueue::syncImpl(const std::function<void()>& work) {
    core_->sync(work);
}

bool DispatchQueue::isCurrent() const {
    return core_->isCurrent();
}

void DispatchQueue::assertCurrent(std::source_location where) const {
    if (core_->isCurrent()) {
        return;
    }
    std::fprintf(stderr, "dispatch: %s called off its queue \"%s\" (%s:%u)\n", where.function_name(), label_.c_str(),
                 where.file_name(), static_cast<unsigned>(where.line()));
    std::fflush(stderr);
    std::abort();
}

} // namespace dispatch
