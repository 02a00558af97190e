#include "recorder/Program/ShutdownCoordinator.h"

#include <Foundation/DispatchQueue.h>
#include <Foundation/Timer.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

ShutdownCoordinator::ShutdownCoordinator(Steps steps, Bounds bounds) : steps_(std::move(steps)), bounds_(bounds) {}

void ShutdownCoordinator::quit(int /*signal*/) {
    dispatch::DispatchQueue::main()->assertCurrent();
    if (begun_)
        return;
    begun_ = true;
    steps_.stopRecorder();
    steps_.cleanup();
    steps_.sendWillCloseExpectedly();

    // The waits run as a timer on the main queue, never as a blocking loop: the finishing recording hands
    // its last segment and "recorder-finished" to the main queue, and they must still get there.
    waitingForRecording_ = true;
    recordingDeadline_ = std::chrono::steady_clock::now() + bounds_.recording;
    timer_ = dispatch::Timer::scheduledTimer(std::chrono::duration<double>(bounds_.poll).count(), true,
                                             [this](dispatch::Timer&) { poll(); });
    poll();
}

void ShutdownCoordinator::poll() {
    if (finished_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (waitingForRecording_) {
        if (steps_.recordingsStillFinishing() && now < recordingDeadline_)
            return;
        // What the recording sent while finishing is queued by now; the write wait covers it.
        waitingForRecording_ = false;
        writesDeadline_ = now + bounds_.writes;
    }
    if (!steps_.writesDrained() && now < writesDeadline_)
        return;
    finish();
}

void ShutdownCoordinator::finish() {
    finished_ = true;
    if (timer_)
        timer_->invalidate();
    steps_.exit(0);
}

void exitWithoutDestructors(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
