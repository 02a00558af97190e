/*
 * Checks where notification and signal handlers run and that they stop after removal. An observer
 * without a queue runs inside the post call, while one with a queue runs later on that queue, so
 * the tests drain the queue before counting. Signal handlers arrive through the main queue and are
 * seen only once the test runs the main loop.
 */
#include <Foundation/DispatchQueue.h>
#include <Foundation/DispatchSemaphore.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/RunLoop.h>
#include <Foundation/SignalSource.h>
#include <Foundation/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

using ns::Notification;
using ns::NotificationCenter;

TEST(NotificationCenter, MatchesByNameAndSenderAndDeliversWhereAsked) {
    NotificationCenter center;
    int sender = 0, other = 0;
    std::vector<std::string> got;
    // A null sender matches both &sender and &other, so this observer records two of the three
    // posts below; fromSender records one, and SomethingElse reaches neither.
    auto anySender = center.addObserver("IAOutputVolumeChange", nullptr, nullptr,
                                        [&](const Notification& n) { got.push_back("any:" + n.name); });
    auto fromSender = center.addObserver("IAOutputVolumeChange", &sender, nullptr,
                                         [&](const Notification& n) { got.push_back("sender:" + n.userInfo.at("k")); });
    center.post("IAOutputVolumeChange", &sender, {{"k", "v"}});
    center.post("IAOutputVolumeChange", &other);
    center.post("SomethingElse");
    EXPECT_EQ(got, (std::vector<std::string>{"any:IAOutputVolumeChange", "sender:v", "any:IAOutputVolumeChange"}));

    // Synchronous delivery runs on the posting thread; a queued observer runs on its queue.
    auto q = std::make_shared<dispatch::DispatchQueue>("test.observer");
    std::thread::id postingThread, syncThread;
    std::atomic<bool> queuedOnQueue{false};
    std::atomic<int> queued{0};
    auto syncObs = center.addObserver("IAPlayThruEchoCancellationChange", nullptr, nullptr,
                                      [&](const Notification&) { syncThread = std::this_thread::get_id(); });
    auto queueObs = center.addObserver("IAPlayThruEchoCancellationChange", nullptr, q, [&](const Notification&) {
        queuedOnQueue = q->isCurrent();
        ++queued;
    });
    std::thread poster([&] {
        postingThread = std::this_thread::get_id();
        center.post("IAPlayThruEchoCancellationChange");
    });
    poster.join();
    // The empty block waits its turn behind the delivery already queued; without it the counter
    // could still be 0 at the checks.
    q->sync([] {});
    EXPECT_EQ(syncThread, postingThread);
    EXPECT_EQ(queued.load(), 1);
    EXPECT_TRUE(queuedOnQueue);

    // Removal: by token, and every registration of an observer object.
    center.removeObserver(anySender);
    center.removeObserver(syncObs);
    center.removeObserver(queueObs);
    int owner = 0, ownerCalls = 0;
    center.addOwnedObserver(&owner, "A", nullptr, [&](const Notification&) { ++ownerCalls; });
    center.addOwnedObserver(&owner, "B", nullptr, [&](const Notification&) { ++ownerCalls; });
    // Counts to 1. After A is removed for this owner the second A adds nothing, B makes it 2, and
    // once the owner is gone the last B adds nothing.
    center.post("A");
    center.removeObserver(&owner, "A");
    center.post("A");
    center.post("B");
    center.removeObserver(&owner);
    center.post("B");
    got.clear();
    center.post("IAOutputVolumeChange", &other);
    center.post("IAPlayThruEchoCancellationChange");
    q->sync([] {});
    EXPECT_EQ(ownerCalls, 2);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(queued.load(), 1);
}

TEST(NotificationCenter, QueuedDeliveryAfterRemovalIsDroppedAndObserversMayRemoveThemselves) {
    auto& center = NotificationCenter::defaultCenter();
    auto q = std::make_shared<dispatch::DispatchQueue>("test.removal");
    std::atomic<int> calls{0};
    dispatch::DispatchSemaphore gate;
    q->async([&] { gate.wait(20.0); }); // keeps the delivery queued behind it
    auto token = center.addObserver("Late", nullptr, q, [&](const Notification&) { ++calls; });
    center.post("Late");
    // Must come before the gate opens, so that the delivery is already queued but has not run when
    // its observer disappears.
    center.removeObserver(token);
    gate.signal();
    q->sync([] {});
    EXPECT_EQ(calls.load(), 0);

    NotificationCenter::ObserverToken self;
    int selfCalls = 0;
    self = center.addObserver("Once", nullptr, nullptr, [&](const Notification&) {
        ++selfCalls;
        // Removal has to take effect at once: were the observer still registered, the post on the
        // next line would call it again without end.
        center.removeObserver(self);
        center.post("Once"); // re-entrant post from inside an observer
    });
    center.post("Once");
    EXPECT_EQ(selfCalls, 1);
}

TEST(SignalSource, SignalsArriveAsMainQueueTasks) {
    std::atomic<int> handled{0};
    std::atomic<bool> onMain{true};
    auto source = dispatch::SignalSource::make(SIGUSR1, dispatch::DispatchQueue::main(), [&] {
        onMain = onMain && ns::Thread::isMainThread();
        ++handled;
    });
    // From outside, as the shutdown signals come.
    ASSERT_EQ(std::system(("kill -USR1 " + std::to_string(::getpid())).c_str()), 0);
    // The first signal must be handled before the second is raised, because pending signals of the
    // same number can merge into one and leave the count at 1.
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return handled.load() == 1; }, 20.0));
    ::raise(SIGUSR1);
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return handled.load() == 2; }, 20.0));
    EXPECT_TRUE(onMain);
    source->cancel();
    ::signal(SIGUSR1, SIG_IGN); // the default action would end the test; only delivery must stop
    ::raise(SIGUSR1);
    // Runs the loop so that a task wrongly queued after the cancel would get its chance to run and
    // show up in the count.
    dispatch::RunLoop::runMainFor(0.1);
    EXPECT_EQ(handled.load(), 2);
}
