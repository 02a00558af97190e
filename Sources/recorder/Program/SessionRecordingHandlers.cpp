/*
 * Wraps the session's free functions and global state in callables, so that the dispatcher depends
 * on RecordingHandlers alone.
 */
#include "recorder/Program/RecordingHandlers.h"

#include <Foundation/QueueRole.h>

RecordingHandlers sessionRecordingHandlers() {
    RecordingHandlers h;
    h.recorderInit = [](const SessionChannelPtr& sender, const MessageWithPayload& message) {
        handleRecorderInitMessage(sender, message);
    };
    h.recorderStart = [](const SessionChannelPtr& sender) { handleRecorderStartMessage(sender); };
    h.pause = [](const SessionChannelPtr& sender) { handlePauseMessage(sender); };
    h.resume = [](const SessionChannelPtr& sender) { handleResumeMessage(sender); };
    h.cancel = [](const SessionChannelPtr& sender) { handleCancelMessage(sender); };
    h.stopRecorder = [] { stopRecorder(); };
    // The three state readers look at the globals on each call, not when they are bound, so one
    // set of handlers stays current across recordings. They assert the main thread first.
    h.isStopping = [] {
        dispatch::mainThread.assertCurrent();
        return isStopping;
    };
    h.hasRecorder = [] {
        dispatch::mainThread.assertCurrent();
        return recorder != nullptr;
    };
    h.fps = [] {
        dispatch::mainThread.assertCurrent();
        return fps;
    };
    return h;
}
