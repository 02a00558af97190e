/*
 * Fills the steps with closures that share ownership of the objects they use, so these live as
 * long as the steps do. drainWrites and exit stay empty and must be set before quit(), while an
 * empty now falls back to the steady clock.
 */
#include "recorder/Program/ProgramShutdown.h"

#include "recorder/EncodableMessageWithPayload.h"
#include "recorder/MessageConstants.h"

#include <utility>

ShutdownCoordinator::Steps recorderShutdownSteps(std::shared_ptr<CommandDispatcher> dispatcher,
                                                 std::shared_ptr<WindowManager> windowManager,
                                                 SessionChannelPtr channel) {
    ShutdownCoordinator::Steps steps;
    steps.stopRecorder = [dispatcher] {
        // Comes first so that no command dispatched after the stop can start another recording.
        dispatcher->stopDispatching();
        stopRecorderForShutdown();
    };
    steps.cleanup = [windowManager = std::move(windowManager)] { windowManager->cleanup(); };
    steps.sendWillCloseExpectedly = [channel = std::move(channel)] {
        channel->sendPayload(EncodableMessageWithPayload(MessageConstants::WILL_CLOSE_EXPECTEDLY));
    };
    steps.recordingsStillFinishing = [] { return recordingsStillFinishing(); };
    steps.releaseSystemAudio = [] { teardownInternalAudioNow(); };
    return steps;
}
