#include "recorder/Program/ShutdownCoordinator.h"

#include <Foundation/DispatchQueue.h>
#include <Foundation/QueueRole.h>
#include <Foundation/StandardStreams.h>
#include <Foundation/Timer.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

ShutdownCoordinator::ShutdownCoordinator(Steps steps, Bounds bounds) : steps_(std::move(steps)), bounds_(bounds) {}

void ShutdownCoordinator::quit(int /*signal*/) {
    dispatch::mainThread.assertCurrent();
    if (begun_)
        return;
    begun_ = true;
    steps_.stopRecorder();
    steps_.cleanup();
    steps_.sendWillCloseExpectedly();

    // The recording's wait polls from a timer on the main queue, never in a blocking loop: the finishing
    // recording hands its last segment and "recorder-finished" to the main queue, and they must get there.
    recordingDeadline_ = now() + bounds_.recording;
    timer_ = dispatch::Timer::scheduledTimer(std::chrono::duration<double>(bounds_.poll).count(), true,
                                             [this](dispatch::Timer&) {
                                                 dispatch::mainThread.assertCurrent();
                                                 poll();
                                             });
    poll();
}

void ShutdownCoordinator::poll() {
    if (recordingDone_)
        return;
    if (steps_.recordingsStillFinishing() && now() < recordingDeadline_)
        return;
    recordingDone();
}

void ShutdownCoordinator::recordingDone() {
    recordingDone_ = true;
    timer_->invalidate();
    steps_.releaseSystemAudio();
    // Whatever the recording sent while it finished is queued by now, so the drain covers it.
    steps_.drainWrites(bounds_.writes, [this](bool) {
        dispatch::mainThread.assertCurrent();
        finish();
    });
}

void ShutdownCoordinator::finish() {
    if (finished_)
        return;
    finished_ = true;
    steps_.exit(0);
}

std::chrono::steady_clock::time_point ShutdownCoordinator::now() const {
    return steps_.now ? steps_.now() : std::chrono::steady_clock::now();
}

void exitWithoutDestructors(int status) {
    // _Exit skips exit()'s handlers, so the lines still queued for the log's writer are written here.
    ns::flushStandardStreams();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
