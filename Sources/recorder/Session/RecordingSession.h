#pragma once
// The life cycle of recordings: the process-wide session state, the handlers of the recording commands,
// stopRecorder(), recorder creation and the recorder callbacks. Everything here belongs to the main thread.

#include "recorder/EncodableMessageWithPayload.h"
#include "recorder/MessageWithPayload.h"
#include "recorder/RecordingOptions.h"

#include <AVFoundation/AVCaptureDevice.h>
#include <Foundation/Error.h>
#include <Foundation/QueueRole.h>

#include <cstdint>
#include <memory>

class HLSRecorder;
class UICommunication;

// Where the messages of a request and of its recording go: the UICommunication that sent the request.
// Tests put a recording stand-in here.
class SessionChannel {
public:
    virtual ~SessionChannel() = default;
    virtual void sendPayload(const EncodableMessageWithPayload& messageToSend) = 0;
    virtual void sendError(const ns::Error& err) = 0;

    // The channel of a UICommunication; it keeps the UICommunication alive.
    static std::shared_ptr<SessionChannel> of(std::shared_ptr<UICommunication> ui);
};
using SessionChannelPtr = std::shared_ptr<SessionChannel>;

// Session state, main thread only. Start-up sets the initial values again before anything else runs. Never
// destroyed, not even at exit: queues of a finishing recording may still run while the process ends.
// The current recording, or null.
extern std::shared_ptr<HLSRecorder>& recorder OVREL_GUARDED_BY(dispatch::mainThread);
// A "recorder-start" was accepted and "recorder-started" not sent since.
extern bool& isStarting OVREL_GUARDED_BY(dispatch::mainThread);
// A stop was requested and the end of that recording not handled yet.
extern bool& isStopping OVREL_GUARDED_BY(dispatch::mainThread);
// Frame rate of recordings (30); also the camera-bounds query's maximum.
extern std::int64_t& fps OVREL_GUARDED_BY(dispatch::mainThread);

// "recorder-init". Drops a message without payload, "recordingOptions" or "enableDND" with a logged error.
void handleRecorderInitMessage(const SessionChannelPtr& sender, const MessageWithPayload& message);
// "recorder-start", "pause", "resume" and "cancel".
void handleRecorderStartMessage(const SessionChannelPtr& sender);
void handlePauseMessage(const SessionChannelPtr& sender);
void handleResumeMessage(const SessionChannelPtr& sender);
void handleCancelMessage(const SessionChannelPtr& sender);

// Stops the current recording (it ends later, through its finish callback) and switches Do Not Disturb off
// when this process switched it on. Returns at once. Also run by "finish" and by shutdown.
void stopRecorder();

// The process is ending: stopRecorder(), and from now on no recording is made. A "recorder-init" that still
// arrives, one parked in an internal-audio session and an internal-audio set-up that completes later are dropped
// without an answer, and such a set-up's session is torn down.
void stopRecorderForShutdown();

// Builds the recorder of the options with the audio device (or none), installs it as `recorder` and its
// callbacks, whose messages go to `sender`. Throws the construction's error; nothing is installed then. Ends
// the process with status 1 when the options have no "outputPath".
void createRecorder(const RecordingOptions& options, const avf::AVCaptureDeviceRef& inputAudioCaptureDevice,
                    const SessionChannelPtr& sender);

// True while a recording that was stopped or replaced is still finishing its files (the current one once
// stopped, and replaced ones, which stay alive until their files are finished). Shutdown waits on it,
// running the main queue, since the recorder callbacks hop there.
bool recordingsStillFinishing();

// The process is ending: the internal-audio teardown that would come 2.0 s after the last recording runs now,
// so that system sound goes back to the user's output device before the exit. Safe when there is none.
void teardownInternalAudioNow();
