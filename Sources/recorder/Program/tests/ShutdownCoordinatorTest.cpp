// The shutdown sequence on the main run loop with stand-in steps: its order, that the main queue keeps
// running while a recording finishes, the bounds, and that a second signal changes nothing.
#include "recorder/Program/ShutdownCoordinator.h"

#include <Foundation/DispatchQueue.h>
#include <Foundation/RunLoop.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Fixture {
    std::vector<std::string> log;
    bool finishing = false;
    bool drainAnswer = true;
    std::chrono::milliseconds drainBound{0};
    int exits = 0;
    int exitStatus = -1;

    ShutdownCoordinator::Steps steps() {
        ShutdownCoordinator::Steps s;
        s.stopRecorder = [this] { log.push_back("stopRecorder"); };
        s.cleanup = [this] { log.push_back("cleanup"); };
        s.sendWillCloseExpectedly = [this] { log.push_back("will-close-expectedly"); };
        s.recordingsStillFinishing = [this] { return finishing; };
        s.releaseSystemAudio = [this] { log.push_back("releaseSystemAudio"); };
        s.drainWrites = [this](std::chrono::milliseconds bound, std::function<void(bool)> done) {
            log.push_back("drain");
            drainBound = bound;
            // Answers later on the main queue, as the channel does.
            dispatch::DispatchQueue::main()->async([done, answer = drainAnswer] { done(answer); });
        };
        s.exit = [this](int status) {
            log.push_back("exit");
            ++exits;
            exitStatus = status;
        };
        return s;
    }
};

TEST(ShutdownCoordinatorTest, WaitsForTheFinishingRecordingWhileTheMainQueueRunsThenDrainsAndExits) {
    Fixture f;
    f.finishing = true;
    ShutdownCoordinator coordinator(f.steps(), {10000ms, 2000ms, 1ms});
    coordinator.quit(SIGTERM);
    EXPECT_EQ(f.log, (std::vector<std::string>{"stopRecorder", "cleanup", "will-close-expectedly"}));

    // The recording's finish arrives as main-queue work, as its callbacks hand it there; a second signal
    // while waiting changes nothing.
    dispatch::DispatchQueue::main()->async([&] {
        coordinator.quit(SIGTERM);
        f.log.push_back("recorder-finished");
        f.finishing = false;
    });
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return f.exits > 0; }, 20.0));
    dispatch::RunLoop::runMainFor(0.05);
    EXPECT_EQ(f.log, (std::vector<std::string>{"stopRecorder", "cleanup", "will-close-expectedly", "recorder-finished",
                                               "releaseSystemAudio", "drain", "exit"}));
    EXPECT_EQ(f.exits, 1);
    EXPECT_EQ(f.exitStatus, 0);
    EXPECT_EQ(f.drainBound, 2000ms);
    EXPECT_TRUE(coordinator.hasBegun());
}

TEST(ShutdownCoordinatorTest, ARecordingThatNeverFinishesOrWritesThatNeverDrainStillEndWithStatusZero) {
    const struct { bool finishing, drained; } cases[] = {{true, true}, {false, false}, {true, false}};
    for (const auto& c : cases) {
        Fixture f;
        f.finishing = c.finishing;
        f.drainAnswer = c.drained;
        ShutdownCoordinator coordinator(f.steps(), {30ms, 30ms, 1ms});
        coordinator.quit(SIGINT);
        ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return f.exits > 0; }, 20.0));
        dispatch::RunLoop::runMainFor(0.05);
        EXPECT_EQ(f.exits, 1);
        EXPECT_EQ(f.exitStatus, 0);
        // System sound is given back even when the recording never finished.
        EXPECT_EQ(std::vector<std::string>(f.log.end() - 3, f.log.end()),
                  (std::vector<std::string>{"releaseSystemAudio", "drain", "exit"}));
    }
}

TEST(ShutdownCoordinatorTest, ASecondSignalRightAfterTheFirstRunsNoStepTwice) {
    Fixture f;
    ShutdownCoordinator coordinator(f.steps(), {10000ms, 2000ms, 1ms});
    coordinator.quit(SIGTERM);
    coordinator.quit(SIGTERM);
    coordinator.quit(SIGQUIT);
    ASSERT_TRUE(dispatch::RunLoop::runMainUntil([&] { return f.exits > 0; }, 20.0));
    dispatch::RunLoop::runMainFor(0.05);
    EXPECT_EQ(f.log, (std::vector<std::string>{"stopRecorder", "cleanup", "will-close-expectedly", "releaseSystemAudio",
                                               "drain", "exit"}));
}

} // namespace
