/*
 * Builds and dismantles the audio routing of one recording on the main thread. The set-up checks
 * the requested microphone, builds the aggregate input, then looks for the matching capture
 * device, either finding it at once or leaving a waiter to deliver it later. Both routes meet in
 * one step that starts the play-through, the output policy and the watcher, and turns a thrown
 * error into a failure result. Failures do not undo earlier steps: what was built stays in the
 * members until the teardown releases it, which therefore has to cope with a session that is only
 * partly set up.
 */
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"

#include "recorder/InternalAudioSession/AVCaptureDeviceConnectionWaiter.h"
#include "recorder/InternalAudioSession/SpecialAppStatus.h"

#include "recorder/NativeLayerError.h"
#include "recorder/UICommunication.h"
#include "recorder/utils/CaptureDeviceForElectronId.h"

#include "ZovovereZuv/CoreAudioUtilities.h"
#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <AVFoundation/AVMediaFormat.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/QueueRole.h>

#include <string_view>

std::atomic<std::shared_ptr<OvrelInternalAudio>> ovrelInternalAudio;

namespace {

constexpr std::string_view kCreateFunction = "createInternalAudioCaptureDevice(recordingOptions:completion:)";

// Held as a plain millisecond count, so 10000 is ten seconds, and converted back to a duration on
// reading.
std::atomic<std::chrono::milliseconds::rep> waitBoundMs{10000};

// Failures found in the set-up travel as pointers inside a result, whereas the play-through step
// throws the same kind of error by value.
ns::ErrorPtr notInitialized(std::string text) {
    return NativeLayerError::recorderNotInitialized(std::move(text)).copy();
}

// The loopback device records system sound, and an aggregate of ours already holds it: neither is a microphone.
bool isOurOwnDevice(const std::string& uid) {
    // The loopback device has to match exactly, while an aggregate matches on its prefix, so
    // whatever follows the base in its UID makes no difference.
    return uid == InternalAudio::passThruDeviceUID || uid.starts_with(InternalAudio::aggregateDeviceUIDBase);
}

} // namespace

std::chrono::milliseconds OvrelInternalAudio::captureDeviceWaitBound() {
    return std::chrono::milliseconds(waitBoundMs.load());
}

// The bound is read when a waiter starts, so a change does not affect one that is already pending.
void OvrelInternalAudio::setCaptureDeviceWaitBound(std::chrono::milliseconds bound) {
    waitBoundMs = bound.count();
}

void OvrelInternalAudio::startPlayThru(AudioObjectID playThruInputAudioDeviceID) {
    // The recorder can be gone by now: a teardown during the wait for a late device resets it,
    // while the waiter still holds the session. The late arrival then ends in a failure result
    // instead of a null dereference.
    if (!aggregateRecorder_ || aggregateRecorder_->setDefaultOutputDeviceToPassThru() != 0) {
        throw NativeLayerError::recorderNotInitialized("internal audio start");
    }
    const AudioObjectID outputDevice = aggregateRecorder_->getOutputAudioDevice();
    const AudioObjectID loopbackDevice = aggregateRecorder_->getPassThruDevice();
    InternalAudioDebugging::log("Playing through to " + std::to_string(outputDevice) + ", input device " +
                                std::to_string(playThruInputAudioDeviceID));

    // Kept in the member before its own setup runs, so the teardown also cleans up a play-through
    // whose setup failed.
    audioPlayThru_ = std::make_shared<PlayThrough>();
    SInt32 status = audioPlayThru_->setup(loopbackDevice, outputDevice, playThruInputAudioDeviceID, false);
    if (status == 0) {
        auto policy =
            OvrelDefaultOutputDevicePolicy::create(loopbackDevice, outputDevice, aggregateRecorder_, audioPlayThru_);
        // Published before setup() so that the teardown finds and releases it whatever setup() did.
        defaultOutputPolicy.store(policy);
        status = policy->setup();
        zoomWatcher_ = ZoomWatcher::create(loopbackDevice, [](ZoomConfiguration configuration) {
            InternalAudioDebugging::log("ZOOM: " + describeZoomConfiguration(configuration));
            if (uiCommunication) {
                uiCommunication->sendPayload(
                    EncodableMessageWithPayload(specialAppStatusMessageType, specialAppStatusPayload(configuration)));
            }
        });
    }
    // Holds the play-through's status or, if that was 0, the policy's. A play-through failure
    // means neither policy nor watcher was created; a policy failure arrives here with both in
    // place, left for the teardown.
    if (status != 0) {
        throw NativeLayerError::recorderNotInitialized("internal audio play through");
    }
}

void OvrelInternalAudio::captureDeviceArrived(const std::shared_ptr<avf::AVCaptureDevice>& device,
                                              AudioObjectID microphone, const Completion& completion) {
    std::optional<CaptureDeviceResult> result;
    try {
        startPlayThru(microphone);
        result = CaptureDeviceResult::success(device);
    } catch (const ns::Error& error) {
        // The copy outlives the handler, whereas the caught error is only borrowed here.
        result = CaptureDeviceResult::failure(error.copy());
    }
    // Called outside the try block, so an error thrown by the completion itself is not mistaken
    // for a failed start and reported through a second call.
    completion(std::move(*result));
}

void OvrelInternalAudio::createInternalAudioCaptureDevice(const RecordingOptions& recordingOptions,
                                                          Completion completion) {
    dispatch::mainThread.assertCurrent();
    printWithPrepend("START createInternalAudioRecorder", kCreateFunction);
    setUp(recordingOptions, completion);
    // Marks the return of the set-up, not its outcome: with a late device this line is printed
    // before the completion runs.
    printWithPrepend("FINISH createInternalAudioRecorder", kCreateFunction);
}

void OvrelInternalAudio::setUp(const RecordingOptions& recordingOptions, const Completion& completion) {
    AudioObjectID microphone = 0;
    std::optional<CFStringRef> microphoneUID;
    // An absent id is an error, but a present and empty one means recording without a microphone:
    // the UID stays unset and the device number stays 0.
    if (!recordingOptions.audioDeviceId) {
        completion(CaptureDeviceResult::failure(notInitialized("internal audio missing input device")));
        return;
    }
    if (!recordingOptions.audioDeviceId->empty()) {
        const auto device = getCaptureDeviceForElectronId(*recordingOptions.audioDeviceId, avf::AVMediaTypeAudio);
        if (!device || isOurOwnDevice(device->uniqueID())) {
            completion(CaptureDeviceResult::failure(notInitialized("internal audio missing input device")));
            return;
        }
        microphoneUID = CFStringCreate(device->uniqueID());
        // A failed lookup also gives 0, the same number as for no microphone, though the UID is
        // still passed on.
        microphone = CoreAudioUtilities::getAudioDevice(*microphoneUID).optional().value_or(0);
    }

    auto setup = InternalAudio::setupAggregateInputAndSwitchDefaultOutputToPassThru(microphoneUID);
    if (!setup) {
        // A status of -50, for example, reaches the caller as "internal audio init: -50".
        const std::string status = std::to_string(setup.status());
        printWithPrepend("InternalAudio.setup failed: " + status + ", erroring", kCreateFunction);
        completion(CaptureDeviceResult::failure(notInitialized("internal audio init: " + status)));
        return;
    }
    // From here on the session owns the aggregate, and later failures leave it in place until
    // cleanupInternalAudio().
    aggregateRecorder_ = std::move(setup).value();

    if (const auto debug = internalAudioDebug.load()) {
        // A failure to log is only printed; diagnostics do not stop the recording.
        if (const OSStatus status =
                debug->logInputDeviceInfo(microphone, aggregateRecorder_->getAggregateInputDevice());
            status != 0) {
            printWithPrepend("Failed to log input device info: " + std::to_string(status), kCreateFunction);
        }
        debug->logAVFoundationNotifications();
    }

    const std::string inputUID = aggregateRecorder_->getInputDeviceUID();
    if (const auto device = avf::AVCaptureDevice::deviceWithUniqueID(inputUID)) {
        captureDeviceArrived(device, microphone, completion);
        return;
    }
    InternalAudioDebugging::log("AVCaptureDevice possibly hasn't noticed new device, waiting...");
    // The waiter holds the session until it is done; no new session starts meanwhile.
    AVCaptureDeviceConnectionWaiter::start(
        inputUID,
        [self = shared_from_this(), microphone, completion](const std::shared_ptr<avf::AVCaptureDevice>& device) {
            // The waiter finishes on the main thread.
            dispatch::mainThread.assertCurrent();
            // No device means the bound passed first. Play-through was never started, so only the
            // aggregate is left to tear down.
            if (!device) {
                completion(
                    CaptureDeviceResult::failure(notInitialized("internal audio capture device did not appear")));
                return;
            }
            self->captureDeviceArrived(device, microphone, completion);
        },
        captureDeviceWaitBound());
}

void OvrelInternalAudio::cleanupInternalAudio() {
    dispatch::mainThread.assertCurrent();
    // The policy must not act any more once the default output is being given back: a buffer still in the
    // pipeline may keep it alive, and its follow-ups would make the loopback device the default again.
    if (const auto policy = defaultOutputPolicy.load()) {
        policy->stop();
    }
    // Each part is tested and then reset, so a partial set-up or a repeated teardown skips what is
    // not there.
    if (aggregateRecorder_) {
        aggregateRecorder_->cleanup();
        aggregateRecorder_.reset();
    }
    if (audioPlayThru_) {
        audioPlayThru_->cleanup();
        audioPlayThru_.reset();
    }
    // Its release removes its listener and observers; a buffer in the pipeline may still hold it a moment.
    defaultOutputPolicy.store(nullptr);
    if (zoomWatcher_) {
        zoomWatcher_->stopTimer();
        zoomWatcher_.reset();
    }
    if (postRecordingHook_) {
        // Emptied before the call, so a hook that tears down again does not run twice, and one
        // that sets a new hook does not have it erased afterwards. The explicit null is needed
        // because a moved-from std::function has an unspecified value.
        auto hook = std::move(postRecordingHook_);
        postRecordingHook_ = nullptr;
        try {
            hook();
        } catch (...) { // the hook's failure is ignored
        }
    }
}
