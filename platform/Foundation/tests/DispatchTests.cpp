#include <Foundation/DispatchGroup.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/DispatchSemaphore.h>
#include <Foundation/QueueRole.h>
#include <Foundation/RunLoop.h>
#include <Foundation/Thread.h>
#include <Foundation/Timer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace dispatch;

namespace {

// Generous bounds: the machine may be loaded; nothing here measures speed.
constexpr double kWait = 20.0;

bool waitFor(DispatchSemaphore& s) {
    return s.wait(kWait) == DispatchTimeoutResult::success;
}

void confinedToOwner(const QueueRole& owner) {
    owner.assertCurrent();
}

} // namespace

TEST(DispatchSerialQueue, RunsTasksOneAtATimeInQueueOrder) {
    auto q = std::make_shared<DispatchQueue>("test.serial", QoS::userInteractive);
    constexpr int kProducers = 4, kPerProducer = 500;
    std::vector<std::vector<int>> seen(kProducers);
    std::atomic<int> inFlight{0}, maxInFlight{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                q->async([&, p, i] {
                    const int now = ++inFlight;
                    int prev = maxInFlight.load();
                    while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {
                    }
                    seen[p].push_back(i); // unsynchronised on purpose: the queue is the only guard
                    --inFlight;
                });
        });
    for (auto& t : producers)
        t.join();
    const auto total = q->sync([&] {
        std::size_t n = 0;
        for (auto& s : seen)
            n += s.size();
        return n;
    });
    EXPECT_EQ(total, std::size_t(kProducers * kPerProducer));
    EXPECT_EQ(maxInFlight.load(), 1);
    for (const auto& s : seen)
        for (int i = 0; i < kPerProducer; ++i)
            ASSERT_EQ(s[i], i);
}

TEST(DispatchSerialQueue, SyncWaitsForEarlierTasksAndRunsInlineFromItsOwnQueue) {
    auto a = std::make_shared<DispatchQueue>("test.a");
    auto b = std::make_shared<DispatchQueue>("test.b");
    DispatchSemaphore gate;
    std::vector<int> order;
    a->async([&] {
        waitFor(gate);
        order.push_back(1);
    });
    order.push_back(0); // before a's task can run: it waits on the gate
    std::thread releaser([&] { gate.signal(); });
    EXPECT_EQ(a->sync([&] { return order.size(); }), 2u);
    releaser.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));

    EXPECT_FALSE(a->isCurrent());
    DispatchSemaphore done;
    bool nestedRan = false, currentInNested = false, bCurrent = false;
    a->async([&] {
        // a -> b -> a: the inner call sees it already holds a and runs at once.
        b->sync([&] {
            bCurrent = b->isCurrent();
            a->sync([&] {
                nestedRan = true;
                currentInNested = a->isCurrent();
            });
        });
        done.signal();
    });
    ASSERT_TRUE(waitFor(done));
    EXPECT_TRUE(nestedRan);
    EXPECT_TRUE(currentInNested);
    EXPECT_TRUE(bCurrent);
    EXPECT_FALSE(b->isCurrent());

    EXPECT_THROW(b->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(b->sync([] { return 7; }), 7); // still usable after a throw
}

TEST(DispatchSerialQueue, ReleaseFromOwnTaskOrWhileBusyLetsQueuedWorkFinish) {
    std::atomic<int> ran{0};
    DispatchSemaphore finished;
    {
        auto q = std::make_shared<DispatchQueue>("test.self-release");
        auto holder = std::make_shared<std::shared_ptr<DispatchQueue>>(q);
        q->async([holder] { holder->reset(); }); // drops a reference from inside the queue
        q->async([&ran] { ++ran; });
        q->async([&ran, &finished] {
            ++ran;
            finished.signal();
        });
        q.reset(); // the last outside reference, while work is queued: must not wait for it
    }
    ASSERT_TRUE(waitFor(finished));
    EXPECT_EQ(ran.load(), 2);

    // The last reference goes inside the queue's own task.
    DispatchSemaphore gone;
    {
        auto q = std::make_shared<DispatchQueue>("test.last-ref");
        q->async([q, &gone]() mutable {
            q.reset();
            gone.signal();
        });
    }
    ASSERT_TRUE(waitFor(gone));
}

TEST(DispatchSerialQueue, AsyncAfterRunsNoEarlierThanItsDeadlineAndInDeadlineOrder) {
    auto q = std::make_shared<DispatchQueue>("test.after");
    std::vector<int> order;
    DispatchSemaphore done;
    const auto start = DispatchTime::now();
    DispatchTime::Clock::time_point firstAt{};
    q->asyncAfter(start + 0.3, [&] {
        order.push_back(2);
        done.signal();
    });
    q->asyncAfter(start + 0.1, [&] {
        firstAt = DispatchTime::Clock::now();
        order.push_back(1);
    });
    q.reset(); // pending deadlines keep the queue alive
    ASSERT_TRUE(waitFor(done));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GE(firstAt - start.point, std::chrono::milliseconds(100));
}

TEST(DispatchMainQueue, RunLoopServesPostsFromOtherThreads) {
    auto main = DispatchQueue::main();
    EXPECT_TRUE(main->isCurrent()); // the test body runs on the main thread
    auto q = std::make_shared<DispatchQueue>("test.poster");
    std::atomic<int> hits{0};
    bool onMain = true;
    q->async([&] {
        EXPECT_FALSE(DispatchQueue::main()->isCurrent());
        for (int i = 0; i < 10; ++i)
            DispatchQueue::main()->async([&] {
                onMain = onMain && ns::Thread::isMainThread() && DispatchQueue::main()->isCurrent();
                ++hits;
            });
        // Runs on the main thread while this queue waits.
        const bool syncOnMain = DispatchQueue::main()->sync([] { return ns::Thread::isMainThread(); });
        DispatchQueue::main()->async([&, syncOnMain] { hits += syncOnMain ? 100 : 0; });
    });
    EXPECT_TRUE(RunLoop::runMainUntil([&] { return hits.load() == 110; }, kWait));
    EXPECT_TRUE(onMain);

    // Inline from the main thread, and a bounded wait that gives up.
    EXPECT_EQ(main->sync([] { return 5; }), 5);
    EXPECT_FALSE(RunLoop::runMainUntil([] { return false; }, 0.05));

    main->asyncAfter(DispatchTime::now() + 0.05, [] { RunLoop::stopMain(); });
    RunLoop::runMain(); // returns once the posted stop has run
}

TEST(DispatchGlobalQueue, BlockingTasksDoNotStarveEachOther) {
    constexpr int kTasks = 32; // more than the machine's cores: the pool must grow
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    DispatchGroup group;
    std::atomic<int> allMet{0};
    for (int i = 0; i < kTasks; ++i)
        DispatchQueue::global()->async(group, [&] {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kTasks; }))
                ++allMet;
        });
    ASSERT_EQ(group.wait(kWait * 2), DispatchTimeoutResult::success);
    EXPECT_EQ(allMet.load(), kTasks);
    EXPECT_TRUE(DispatchQueue::global(QoS::userInitiated)->sync([] { return DispatchQueue::global()->isCurrent(); }));
}

TEST(DispatchGroup, NotifiesOnceWhenEmptyAndWaitsWithTimeout) {
    DispatchGroup group;
    EXPECT_EQ(group.wait(0.0), DispatchTimeoutResult::success); // empty at once

    auto q = std::make_shared<DispatchQueue>("test.group");
    DispatchSemaphore gate;
    std::atomic<int> notified{0};
    std::atomic<bool> workDoneAtNotify{false};
    std::atomic<int> work{0};
    group.enter();
    q->async(group, [&] {
        waitFor(gate);
        ++work;
    });
    DispatchQueue::global()->async(group, [&] { ++work; });
    group.notify(DispatchQueue::main(), [&] {
        workDoneAtNotify = work.load() == 2;
        ++notified;
    });
    EXPECT_EQ(group.wait(0.05), DispatchTimeoutResult::timedOut);
    gate.signal();
    group.leave();
    EXPECT_EQ(group.wait(kWait), DispatchTimeoutResult::success);
    EXPECT_TRUE(RunLoop::runMainUntil([&] { return notified.load() == 1; }, kWait));
    EXPECT_TRUE(workDoneAtNotify);
    RunLoop::runMainFor(0.05);
    EXPECT_EQ(notified.load(), 1);

    // Notifying an empty group queues at once.
    group.notify(q, [&] { ++notified; });
    q->sync([] {});
    EXPECT_EQ(notified.load(), 2);
}

TEST(DispatchSemaphore, CountsSignalsAndTimesOut) {
    DispatchSemaphore s(1);
    EXPECT_EQ(s.wait(0.0), DispatchTimeoutResult::success);
    EXPECT_EQ(s.wait(0.02), DispatchTimeoutResult::timedOut);
    s.signal();
    s.signal();
    EXPECT_EQ(s.wait(0.0), DispatchTimeoutResult::success);
    EXPECT_EQ(s.wait(0.0), DispatchTimeoutResult::success);
    std::thread t([&] { s.signal(); });
    EXPECT_EQ(s.wait(kWait), DispatchTimeoutResult::success);
    t.join();
}

TEST(DispatchTimer, OneShotAndRepeatingTimersRunOnTheirQueueUntilInvalidated) {
    // Held only weakly here: the system keeps a scheduled timer alive.
    std::atomic<int> oneShot{0};
    std::weak_ptr<Timer> weakOnce = Timer::scheduledTimer(0.02, false, [&](Timer&) { ++oneShot; });

    auto q = std::make_shared<DispatchQueue>("test.timer");
    std::atomic<int> ticks{0};
    std::atomic<bool> onQueue{true};
    std::weak_ptr<Timer> weakRepeat = Timer::scheduledTimer(
        0.01, true,
        [&, q](Timer& t) {
            onQueue = onQueue && q->isCurrent();
            if (++ticks == 3)
                t.invalidate();
        },
        q);

    std::atomic<int> never{0};
    auto cancelled = Timer::scheduledTimer(0.05, false, [&](Timer&) { ++never; });
    cancelled->invalidate();
    EXPECT_FALSE(cancelled->isValid());

    EXPECT_TRUE(RunLoop::runMainUntil([&] { return oneShot.load() == 1 && ticks.load() == 3; }, kWait));
    RunLoop::runMainFor(0.2);
    EXPECT_EQ(oneShot.load(), 1);
    EXPECT_EQ(ticks.load(), 3);
    EXPECT_EQ(never.load(), 0);
    EXPECT_TRUE(onQueue);
    // Neither timer is referenced any more once done (the scheduler may still hold a last pending tick).
    EXPECT_TRUE(RunLoop::runMainUntil([&] { return weakOnce.expired() && weakRepeat.expired(); }, kWait));
}

TEST(DispatchQueueAssertion, PassesOnItsOwnQueueAndEndsTheProcessElsewhere) {
    auto queue = std::make_shared<dispatch::DispatchQueue>("test.owner");
    queue->sync([&] { queue->assertCurrent(); });
    dispatch::DispatchQueue::main()->assertCurrent(); // the test body runs on the main thread
    EXPECT_DEATH(queue->assertCurrent(), "called off its queue \"test.owner\"");
    // sync runs on the calling thread, so only a task of its own thread is off the main queue.
    EXPECT_DEATH(
        {
            queue->async([] { dispatch::DispatchQueue::main()->assertCurrent(); });
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        "called off its queue \"com.apple.main-thread\"");
}

// A role's failed assertion names the function that made it, not the role.
TEST(DispatchQueueAssertion, ARoleHoldsOnItsQueueOnlyAndNamesTheCallerElsewhere) {
    QueueRole owner(std::make_shared<DispatchQueue>("test.role"));
    owner.queue()->sync([&] { confinedToOwner(owner); });
    EXPECT_TRUE(owner.queue()->sync([&] { return owner.isCurrent(); }));
    EXPECT_FALSE(owner.isCurrent());
    EXPECT_TRUE(mainThread.isCurrent());
    mainThread.assertCurrent();
    EXPECT_DEATH(confinedToOwner(owner),
                 "confinedToOwner.* called off its queue \"test.role\" \\(.*DispatchTests\\.cpp:");
    EXPECT_DEATH(
        {
            owner.queue()->async([] { mainThread.assertCurrent(); });
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        "called off its queue \"com.apple.main-thread\"");
}
