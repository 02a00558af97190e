#pragma once
// The shutdown of the process, run on the main queue for the first shutdown signal: stop the recording,
// remove the thumbnails, say goodbye to the UI, then let the finishing recording and the queued frames reach
// their end within bounds while the main queue keeps running (the recording's finish reaches it through
// main-queue work), and end the process.

#include <Foundation/QueueRole.h>

#include <chrono>
#include <functional>
#include <memory>

namespace dispatch {
class Timer;
}

class ShutdownCoordinator {
public:
    struct Steps {
        std::function<void()> stopRecorder;
        std::function<void()> cleanup;
        std::function<void()> sendWillCloseExpectedly;
        // True while a stopped or replaced recording is still writing its files.
        std::function<bool()> recordingsStillFinishing;
        // Gives system sound back to the user's output (the internal-audio teardown), once the recording has
        // finished or its bound has passed.
        std::function<void()> releaseSystemAudio;
        // Calls `done` once, on the main queue, when every frame handed to the channel so far has been
        // written (or dropped), or when the bound passes first.
        std::function<void(std::chrono::milliseconds bound, std::function<void(bool drained)> done)> drainWrites;
        // Ends the process; the program's never returns.
        std::function<void(int status)> exit;
        // The clock of the recording's bound; the steady clock unless a test moves time itself.
        std::function<std::chrono::steady_clock::time_point()> now;
    };
    struct Bounds {
        std::chrono::milliseconds recording{10000}; // 5 s segments, MP4 finishing, the Do Not Disturb pause
        std::chrono::milliseconds writes{2000};
        std::chrono::milliseconds poll{10};
    };

    ShutdownCoordinator(Steps steps, Bounds bounds);
    ShutdownCoordinator(const ShutdownCoordinator&) = delete;
    ShutdownCoordinator& operator=(const ShutdownCoordinator&) = delete;

    // Main queue. The first call runs the shutdown; later ones do nothing.
    void quit(int signal);
    bool hasBegun() const OVREL_REQUIRES(dispatch::mainThread) { return begun_; }

private:
    void poll() OVREL_REQUIRES(dispatch::mainThread);
    void recordingDone() OVREL_REQUIRES(dispatch::mainThread);
    void finish() OVREL_REQUIRES(dispatch::mainThread);
    std::chrono::steady_clock::time_point now() const;

    Steps steps_;
    Bounds bounds_;
    bool begun_ OVREL_GUARDED_BY(dispatch::mainThread) = false;
    bool finished_ OVREL_GUARDED_BY(dispatch::mainThread) = false;
    bool recordingDone_ OVREL_GUARDED_BY(dispatch::mainThread) = false;
    std::chrono::steady_clock::time_point recordingDeadline_ OVREL_GUARDED_BY(dispatch::mainThread);
    std::shared_ptr<dispatch::Timer> timer_ OVREL_GUARDED_BY(dispatch::mainThread);
};

// Exit without running static destructors: encoder, capture and channel threads may still be running, and the
// files are complete by now. Flushes the standard streams first.
[[noreturn]] void exitWithoutDestructors(int status);
