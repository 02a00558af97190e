/*
 * Binds the dispatcher's callbacks to the recording session's free functions and process-wide
 * variables. The lambdas capture nothing and read those variables when called, so a set of
 * handlers made early, or copied, still sees the current state.
 */
#include "recorder/Program/RecordingHandlers.h"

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
    h.isStopping = [] { return isStopping; };
    h.hasRecorder = [] { return recorder != nullptr; };
    h.fps = [] { return fps; };
    return h;
}
