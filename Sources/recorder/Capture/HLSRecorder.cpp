/*
 * Builds a recording from a microphone and either a camera or the screen, then relays what its
 * pipeline reports to the owner's handlers. Creation picks the inputs, wraps them in a capture
 * stream, hooks the pipeline's callbacks and finally observes the session's runtime errors; an
 * exception at an earlier step abandons the half-built recorder. Control calls go down to the
 * stream or the pipeline on the main thread, while events come back on other threads through weak
 * references, so a pending callback never keeps the recorder alive.
 */
#include "recorder/Capture/HLSRecorder.h"

#include "recorder/Capture/AVCaptureScreenInputExtension.h"

#include "ZovovereZuv/PrintWithPrepend.h"

#include <AVFoundation/AVCaptureSession.h>
#include <AVFoundation/AVError.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/NSError.h>
#include <Foundation/QueueRole.h>

namespace {

constexpr const char* initFunction = "init(outputPath:avgBitRate:fps:cropRect:height:width:showCursor:highlightClicks:"
                                     "displayID:audioDevice:videoDevice:duration:recordInMono:doNativeHls:)";

bool usable(const avf::AVCaptureDeviceRef& device) {
    return device && device->isConnected() && !device->isSuspended();
}

// The device input, or the platform's error thrown.
avf::AVCaptureInputRef deviceInput(const avf::AVCaptureDeviceRef& device) {
    // A null input is the sign of failure, and the error is read only then. AVFoundation's own
    // errors are rethrown as AVError so that a caller can catch them by type, other domains as a
    // plain NSError, and a failure without any error as AVErrorUnknown.
    ns::ErrorPtr error;
    auto input = avf::AVCaptureDeviceInput::deviceInputWithDevice(device, &error);
    if (input)
        return input;
    if (error && error->domain() == avf::AVFoundationErrorDomain)
        throw avf::AVError(error->code(), error->userInfo());
    if (error)
        throw ns::NSError(error->domain(), error->code(), error->userInfo());
    throw avf::AVError(avf::AVErrorUnknown);
}

} // namespace

std::shared_ptr<HLSRecorder>
HLSRecorder::create(const std::string& outputPath, std::int64_t avgBitRate, std::int64_t fps, CGRect cropRect,
                    std::int64_t height, std::int64_t width, bool showCursor, bool highlightClicks,
                    CGDirectDisplayID displayID, const avf::AVCaptureDeviceRef& audioDevice,
                    const avf::AVCaptureDeviceRef& videoDevice, double duration, bool recordInMono, bool doNativeHls) {
    dispatch::mainThread.assertCurrent();
    std::shared_ptr<HLSRecorder> recorder(new HLSRecorder());
    recorder->cropRect = cropRect;
    recorder->displayID = displayID;
    recorder->fps = fps;
    recorder->recordInMono = recordInMono;
    recorder->highlightClicks = highlightClicks;
    recorder->showCursor = showCursor;

    ns::URL directory = ns::URL::fileURLWithPath(outputPath, true);

    avf::AVCaptureInputRef audioInput;
    // An unusable microphone leaves the input null and the recording goes on without sound, but a
    // usable one whose input cannot be made ends the creation with an exception.
    if (usable(audioDevice))
        audioInput = deviceInput(audioDevice);

    avf::AVCaptureInputRef videoInput;
    bool camOnly = false;
    if (recordsCamera(videoDevice)) {
        videoInput = deviceInput(videoDevice);
        // With a camera, the display, crop rectangle, cursor and click settings do not affect the
        // input; they go only into the screen input below.
        camOnly = true;
    } else {
        videoInput = makeScreenInput(displayID, fps, recorder->cropRect, showCursor, highlightClicks);
        if (!videoInput)
            throw RecorderError(RecorderError::Case::couldNotAddVideoInput);
    }

    // The stream takes width before height, the reverse of this function's own parameters. Both
    // are 64-bit integers, so the compiler would not notice a swap.
    recorder->captureAVStream = HLSCaptureAVStream::create(audioInput, videoInput, camOnly, avgBitRate, fps, width,
                                                           height, directory, duration, recordInMono, doNativeHls);
    recorder->capture = recorder->captureAVStream->capture;
    recorder->hookCapture();

    std::weak_ptr<HLSRecorder> weakRecorder = recorder;
    // Passing the session as the object limits the observer to this recording's errors, so the
    // stream must exist by now.
    recorder->runtimeErrorObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        avf::AVCaptureSessionRuntimeErrorNotification, recorder->captureAVStream->session.get(), nullptr,
        [weakRecorder](const ns::Notification& notification) {
            auto self = weakRecorder.lock();
            if (!self)
                return;
            self->handleCaptureSessionRuntimeErrorNotification(notification);
            // Posted from a capture source's own thread: should this be the last reference, the recorder must
            // not stop that source from inside it.
            dispatch::DispatchQueue::global()->async([self = std::move(self)]() mutable { self.reset(); });
        });
    return recorder;
}

bool HLSRecorder::recordsCamera(const avf::AVCaptureDeviceRef& videoDevice) {
    return usable(videoDevice);
}

HLSRecorder::~HLSRecorder() {
    // The token is still empty when creation threw before registering the observer.
    if (runtimeErrorObserver_)
        ns::NotificationCenter::defaultCenter().removeObserver(runtimeErrorObserver_);
}

void HLSRecorder::hookCapture() {
    // This yields a usable pointer only once a shared_ptr owns the recorder, so the hooks cannot
    // be set in the constructor. Strong captures would form a cycle, since the recorder owns the
    // capture that stores these callbacks.
    std::weak_ptr<HLSRecorder> weakSelf = weak_from_this();
    capture->onWrite = [weakSelf](const ns::URL& url) {
        // Locking keeps the recorder alive for the length of the call, and the second test matters
        // because calling an empty std::function throws.
        if (auto self = weakSelf.lock(); self && self->onWrite)
            self->onWrite(url);
    };
    capture->onStart = [weakSelf] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        printWithPrepend("started recorder", initFunction);
        if (self->onStart)
            self->onStart();
    };
    capture->onStop = [weakSelf] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        printWithPrepend("stopped recorder", initFunction);
        if (self->onFinish)
            self->onFinish();
    };
    capture->onError = [weakSelf](ns::ErrorPtr error) {
        if (auto self = weakSelf.lock(); self && self->onError)
            self->onError(HLSRecorderError::captureError(std::move(error)));
    };
}

void HLSRecorder::pause() {
    dispatch::mainThread.assertCurrent();
    captureAVStream->pause();
}

void HLSRecorder::resume() {
    dispatch::mainThread.assertCurrent();
    capture->resume();
}

void HLSRecorder::stop() {
    dispatch::mainThread.assertCurrent();
    // Set before the stream is told to stop, and not cleared again here, so it stays true after
    // the recording has finished.
    stopping_ = true;
    captureAVStream->stop();
}

bool HLSRecorder::isStopping() const {
    dispatch::mainThread.assertCurrent();
    return stopping_;
}

void HLSRecorder::handleCaptureSessionRuntimeErrorNotification(const ns::Notification& notification) {
    auto error = avf::captureSessionError(notification);
    // Runtime errors with another code are dropped without a report. One that passes is only
    // handed to the owner; the recording is not stopped here.
    if (!error || error->code() != avf::AVErrorUnknown)
        return;
    if (onError)
        onError(HLSRecorderError::screenInputError(error));
}
