#pragma once
// Seams of the recording session for tests: how recorders are made and driven, how the internal-audio
// session is set up and torn down, how the process ends, and the two delays. The defaults are the real
// ones; the program never changes them. Main thread only.

#include "recorder/RecordingOptions.h"

#include "recorder/InternalAudioSession/OvrelInternalAudio.h"

#include <AVFoundation/AVCaptureDevice.h>
#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGGeometry.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class HLSRecorder;

// What createRecorder hands to the recorder's construction, in its order.
struct RecorderParameters {
    std::string outputPath;
    std::int64_t avgBitRate = 0;
    std::int64_t fps = 0;
    CGRect cropRect = CGRectNull;
    std::int64_t height = 0;
    std::int64_t width = 0;
    bool showCursor = true;
    bool highlightClicks = false;
    CGDirectDisplayID displayID = 0;
    avf::AVCaptureDeviceRef audioDevice;
    avf::AVCaptureDeviceRef videoDevice;
    double duration = 0;
    bool recordInMono = false;
    bool doNativeHls = false;
};

struct SessionSeams {
    // Builds the recorder; throws what the construction throws.
    std::function<std::shared_ptr<HLSRecorder>(const RecorderParameters&)> makeRecorder;
    // The capture session starts running with every buffer ignored until the first resume.
    std::function<void(HLSRecorder&)> startPaused;
    std::function<void(HLSRecorder&)> pause;
    std::function<void(HLSRecorder&)> resume;
    std::function<void(HLSRecorder&)> stop;
    std::function<void(OvrelInternalAudio&, const RecordingOptions&, OvrelInternalAudio::Completion)>
        createInternalAudioCaptureDevice;
    std::function<void(OvrelInternalAudio&)> cleanupInternalAudio;
    std::function<void(int status)> exitProcess;
    // Runs the work on the main queue after the delay: the teardown after a recording and the same-folder give-up.
    std::function<void(double seconds, std::function<void()> work)> afterDelay;
    // After the end of a recording, its internal-audio session and diagnostics are torn down this late.
    double teardownDelaySeconds = 2.0;
    // How long a new recording waits for a replaced one that is still finishing files in the same folder.
    double sameFolderWaitSeconds = 10.0;

    static SessionSeams real();
};

// The seams in use; tests replace members and call resetSessionForTesting() afterwards.
SessionSeams& sessionSeams();

// Back to the real seams and the initial state: no recorder, no replaced recorders, no waiting request,
// both flags clear, fps 30, no internal-audio session, no diagnostics, Do Not Disturb not switched by us.
void resetSessionForTesting();
