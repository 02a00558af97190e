#pragma once
// One recording: its inputs (a microphone and a camera, or the screen of a display), its capture session
// and, through it, its capture pipeline and media encoder. Forwards the pipeline's callbacks while it is
// alive, offers pause, resume and stop, and reports the session's runtime error -11800.
//
// Create, pause, resume and stop on the main thread. Callbacks arrive on the capture's threads (onStart on
// the media-writer queue, the others on the encoder's threads, onError(screenInputError) on the thread
// that posts the runtime error); the owner hops to its own thread. Once the owner has released the
// recorder, no callback reaches it.

#include "recorder/Capture/HLSCapture.h"
#include "recorder/Capture/HLSCaptureAVStream.h"
#include "recorder/Capture/HLSRecorderError.h"
#include "recorder/Capture/RecorderError.h"

#include <AVFoundation/AVCaptureDevice.h>
#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGGeometry.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/QueueRole.h>
#include <Foundation/URL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class HLSRecorder : public std::enable_shared_from_this<HLSRecorder> {
public:
    // Throws (an ns::Error) when an input cannot be made: the platform's error for a device input, a
    // RecorderError(couldNotAddVideoInput) when there is no screen input for displayID at fps. A
    // microphone or camera that is absent, disconnected or suspended is left out (a camera's place is
    // then taken by the screen). cropRect has its origin at the display's bottom left; the null rectangle
    // records the whole display. duration is not used.
    static std::shared_ptr<HLSRecorder> create(const std::string& outputPath, std::int64_t avgBitRate, std::int64_t fps,
                                               CGRect cropRect, std::int64_t height, std::int64_t width,
                                               bool showCursor, bool highlightClicks, CGDirectDisplayID displayID,
                                               const avf::AVCaptureDeviceRef& audioDevice,
                                               const avf::AVCaptureDeviceRef& videoDevice, double duration,
                                               bool recordInMono, bool doNativeHls);
    ~HLSRecorder();
    HLSRecorder(const HLSRecorder&) = delete;

    // Whether create() records this camera: one that is there, connected and not suspended. Without such a
    // camera it records the screen.
    static bool recordsCamera(const avf::AVCaptureDeviceRef& videoDevice);
    HLSRecorder& operator=(const HLSRecorder&) = delete;

    void pause();
    void resume();
    // Returns at once; onFinish follows once the encoder has finished.
    void stop();
    void handleCaptureSessionRuntimeErrorNotification(const ns::Notification& notification);

    std::optional<CGRect> cropRect;
    CGDirectDisplayID displayID = 0;
    std::int64_t fps = 0;
    bool recordInMono = false;
    bool highlightClicks = false;
    bool showCursor = false;
    std::shared_ptr<HLSCaptureAVStream> captureAVStream;
    std::shared_ptr<HLSCapture> capture;

    // Set by the owner right after creation.
    std::function<void()> onStart;
    std::function<void()> onFinish;
    std::function<void(const HLSRecorderError&)> onError;
    std::function<void(const ns::URL&)> onWrite;

    // Main thread: whether stop() has been called.
    bool isStopping() const;

private:
    HLSRecorder() = default;
    void hookCapture();

    ns::NotificationCenter::ObserverToken runtimeErrorObserver_;
    bool stopping_ OVREL_GUARDED_BY(dispatch::mainThread) = false;
};
