/*
 * Starts and ends a session that captures system sound, optionally with a microphone.
 * createInternalAudioCaptureDevice() resolves the microphone, sets up the aggregate device and
 * finds its capture device, at once or through a waiter; captureDeviceArrived() then starts the
 * play-through and reports through the completion. A failed start leaves what it already built in
 * the members, and cleanupInternalAudio() is what releases it. These steps all belong to the main
 * queue.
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

#include <string_view>

std::atomic<std::shared_ptr<OvrelInternalAudio>> ovrelInternalAudio;

namespace {

constexpr std::string_view kCreateFunction = "createInternalAudioCaptureDevice(recordingOptions:completion:)";

// In milliseconds, so 10 s unless changed. It is read when a wait begins; a later change does not
// affect a wait already running.
std::atomic<std::chrono::milliseconds::rep> waitBoundMs{10000};

ns::ErrorPtr notInitialized(std::string text) {
    return NativeLayerError::recorderNotInitialized(std::move(text)).copy();
}

// The loopback device records system sound, and an aggregate of ours already holds it: neither is a microphone.
bool isOurOwnDevice(const std::string& uid) {
    // The aggregate is matched by prefix, so it is recognised whatever follows the base in its
    // UID.
    return uid == InternalAudio::passThruDeviceUID || uid.starts_with(InternalAudio::aggregateDeviceUIDBase);
}

} // namespace

std::chrono::milliseconds OvrelInternalAudio::captureDeviceWaitBound() {
    return std::chrono::milliseconds(waitBoundMs.load());
}

void OvrelInternalAudio::setCaptureDeviceWaitBound(std::chrono::milliseconds bound) {
    waitBoundMs = bound.count();
}

// Needs the aggregate recorder to be in place and throws on failure without undoing earlier steps.
// An input device of 0 means that no microphone was resolved.
void OvrelInternalAudio::startPlayThru(AudioObjectID playThruInputAudioDeviceID) {
    dispatch::DispatchQueue::main()->assertCurrent();
    if (!aggregateRecorder || aggregateRecorder->setDefaultOutputDeviceToPassThru() != 0) {
        throw NativeLayerError::recorderNotInitialized("internal audio start");
    }
    // The output device is where the user goes on hearing the sound, now that the default output
    // is the loopback device.
    const AudioObjectID outputDevice = aggregateRecorder->getOutputAudioDevice();
    const AudioObjectID loopbackDevice = aggregateRecorder->getPassThruDevice();
    InternalAudioDebugging::log("Playing through to " + std::to_string(outputDevice) + ", input device " +
                                std::to_string(playThruInputAudioDeviceID));

    audioPlayThru = std::make_shared<PlayThrough>();
    // The policy and the watcher are created only when this succeeds; otherwise the check at the
    // end throws with neither of them made.
    SInt32 status = audioPlayThru->setup(loopbackDevice, outputDevice, playThruInputAudioDeviceID, false);
    if (status == 0) {
        auto policy =
            OvrelDefaultOutputDevicePolicy::create(loopbackDevice, outputDevice, aggregateRecorder, audioPlayThru);
        // Published before setup() so that the teardown finds and releases it whatever setup() did.
        defaultOutputPolicy.store(policy);
        // A failure here does not skip the watcher below. The status is kept and thrown on
        // afterwards, so teardown then has a watcher to stop as well.
        status = policy->setup();
        zoomWatcher = ZoomWatcher::create(loopbackDevice, [](ZoomConfiguration configuration) {
            InternalAudioDebugging::log("ZOOM: " + describeZoomConfiguration(configuration));
            // The UI connection may be absent, in which case the change is only logged.
            if (uiCommunication) {
                uiCommunication->sendPayload(
                    EncodableMessageWithPayload(specialAppStatusMessageType, specialAppStatusPayload(configuration)));
            }
        });
    }
    // One check for both the play-through and the policy, so the error text does not tell which of
    // them failed.
    if (status != 0) {
        throw NativeLayerError::recorderNotInitialized("internal audio play through");
    }
}

void OvrelInternalAudio::captureDeviceArrived(const std::shared_ptr<avf::AVCaptureDevice>& device,
                                              AudioObjectID microphone, const Completion& completion) {
    // The result is stored first and the completion called outside the try block. An ns::Error
    // thrown by the completion itself is therefore not mistaken for a failed start, which would
    // call it a second time.
    std::optional<CaptureDeviceResult> result;
    try {
        startPlayThru(microphone);
        result = CaptureDeviceResult::success(device);
    } catch (const ns::Error& error) {
        result = CaptureDeviceResult::failure(error.copy());
    }
    completion(std::move(*result));
}

void OvrelInternalAudio::createInternalAudioCaptureDevice(const RecordingOptions& recordingOptions,
                                                          Completion completion) {
    dispatch::DispatchQueue::main()->assertCurrent();
    printWithPrepend("START createInternalAudioRecorder", kCreateFunction);
    // A lambda run on the spot, so that its early returns still reach the FINISH line below. That
    // line marks the end of this call, not of the work: a waiter may still be pending.
    [&] {
        AudioObjectID microphone = 0;
        std::optional<CFStringRef> microphoneUID;
        // A missing id is an error, whereas an empty one asks for system sound alone: the UID then
        // stays unset and the microphone stays 0.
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
            // A failed look-up is not fatal here: the play-through gets 0 as its input, while the
            // aggregate setup still receives the UID.
            microphone = CoreAudioUtilities::getAudioDevice(*microphoneUID).optional().value_or(0);
        }

        auto setup = InternalAudio::setupAggregateInputAndSwitchDefaultOutputToPassThru(microphoneUID);
        if (!setup) {
            // The status goes into the error text as a number: -50, for example, gives "internal
            // audio init: -50".
            const std::string status = std::to_string(setup.status());
            printWithPrepend("InternalAudio.setup failed: " + status + ", erroring", kCreateFunction);
            completion(CaptureDeviceResult::failure(notInitialized("internal audio init: " + status)));
            return;
        }
        // Stored before the capture device is looked up, because startPlayThru() works on this
        // member and teardown must find it if a later step fails.
        aggregateRecorder = std::move(setup).value();

        if (const auto debug = internalAudioDebug.load()) {
            // Diagnostics only: a failure is printed and the start goes on.
            if (const OSStatus status =
                    debug->logInputDeviceInfo(microphone, aggregateRecorder->getAggregateInputDevice());
                status != 0) {
                printWithPrepend("Failed to log input device info: " + std::to_string(status), kCreateFunction);
            }
            debug->logAVFoundationNotifications();
        }

        const std::string inputUID = aggregateRecorder->getInputDeviceUID();
        if (const auto device = avf::AVCaptureDevice::deviceWithUniqueID(inputUID)) {
            // On this path the completion runs before the function returns; through the waiter it
            // runs later, from the main queue. Callers must cope with both.
            captureDeviceArrived(device, microphone, completion);
            return;
        }
        InternalAudioDebugging::log("AVCaptureDevice possibly hasn't noticed new device, waiting...");
        // The waiter holds the session until it is done; no new session starts meanwhile.
        AVCaptureDeviceConnectionWaiter::start(
            inputUID,
            [self = shared_from_this(), microphone, completion](const std::shared_ptr<avf::AVCaptureDevice>& device) {
                // The bound passed. The aggregate recorder stays in its member until
                // cleanupInternalAudio() is called.
                if (!device) {
                    completion(
                        CaptureDeviceResult::failure(notInitialized("internal audio capture device did not appear")));
                    return;
                }
                self->captureDeviceArrived(device, microphone, completion);
            },
            captureDeviceWaitBound());
    }();
    printWithPrepend("FINISH createInternalAudioRecorder", kCreateFunction);
}

// Each part is tested before use and emptied afterwards, so this also works after a start that
// failed halfway, and again when nothing is left.
void OvrelInternalAudio::cleanupInternalAudio() {
    dispatch::DispatchQueue::main()->assertCurrent();
    // The policy must not act any more once the default output is being given back: a buffer still in the
    // pipeline may keep it alive, and its follow-ups would make the loopback device the default again.
    if (const auto policy = defaultOutputPolicy.load()) {
        policy->stop();
    }
    if (aggregateRecorder) {
        aggregateRecorder->cleanup();
        aggregateRecorder.reset();
    }
    if (audioPlayThru) {
        audioPlayThru->cleanup();
        audioPlayThru.reset();
    }
    // Its release removes its listener and observers; a buffer in the pipeline may still hold it a moment.
    defaultOutputPolicy.store(nullptr);
    // The timer is stopped explicitly before this reference is dropped, so stopping it does not
    // depend on this being the last one.
    if (zoomWatcher) {
        zoomWatcher->stopTimer();
        zoomWatcher.reset();
    }
    if (postRecordingHook) {
        // Runs last, once the session has let go of its audio parts. The hook is taken out of the
        // member first, so it runs once per setting, and a new one that it installs while running
        // is kept.
        auto hook = std::move(postRecordingHook);
        postRecordingHook = nullptr;
        try {
            hook();
        } catch (...) { // the hook's failure is ignored
        }
    }
}
