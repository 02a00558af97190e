#include "ZovovereZuv/AdaptiveEchoCancellationAudioUnitPlayThru.h"

#include "ZovovereZuv/AudioObjectIDExtension.h"
#include "ZovovereZuv/CoreAudioError.h"
#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/NotificationCenter.h>

namespace {

constexpr AudioObjectPropertyAddress kClientsDoingIOAddress{
    kOvrelDevicePropertyClientsDoingIO, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

// The conferencing client removes the echo itself; cancelling it twice makes its far end sound worse.
constexpr const char* kZoomBundleID = "us.zoom.xos";

} // namespace

std::string to_string(AdaptiveEchoCancellationAudioUnitPlayThru::State state) {
    using State = AdaptiveEchoCancellationAudioUnitPlayThru::State;
    switch (state) {
    case State::initial:
        return "initial";
    case State::noEchoCancellation:
        return "noEchoCancellation";
    case State::echoCancellation:
        return "echoCancellation";
    }
    return "initial";
}

AdaptiveEchoCancellationAudioUnitPlayThru::AdaptiveEchoCancellationAudioUnitPlayThru(
    UInt32 inputDevice, UInt32 outputDevice, UInt32 loopbackDevice, TPCircularBuffer* inputRingBuffer,
    TPCircularBuffer* outputAECRingBuffer, AcousticEchoCancellationType echoCancellationType)
    : inputDevice(inputDevice), outputDevice(outputDevice), loopbackDevice(loopbackDevice),
      inputRingBuffer(inputRingBuffer), outputAECRingBuffer(outputAECRingBuffer),
      echoCancellationType(echoCancellationType) {}

AdaptiveEchoCancellationAudioUnitPlayThru::~AdaptiveEchoCancellationAudioUnitPlayThru() {
    InternalAudioDebugging::log("AdaptiveEchoCancellationAudioUnitPlayThru deinit");
    // Also when it was never added: the failure says only that.
    AudioObjectRemovePropertyListener(loopbackDevice, &kClientsDoingIOAddress, loopbackDeviceClientsDoingIOListener,
                                      this);
    if (halPlayThruAU) {
        printWithPrepend("WARNING: play through audio unit must be stopped before deinit", "deinit");
        disposeAudioUnit();
    }
}

bool AdaptiveEchoCancellationAudioUnitPlayThru::usesVoiceProcessing() const {
    return echoCancellationType == AcousticEchoCancellationType::appleVPIO && inputDevice != 0;
}

void AdaptiveEchoCancellationAudioUnitPlayThru::disposeAudioUnit() {
    if (!halPlayThruAU) {
        InternalAudioDebugging::log("No play through audio unit to dispose");
        return;
    }
    halPlayThruAU->disposeAudioUnit();
    halPlayThruAU.reset();
}

void AdaptiveEchoCancellationAudioUnitPlayThru::setState(State requested) {
    InternalAudioDebugging::log("AEC setState START " + to_string(requested));
    if (requested == state) {
        InternalAudioDebugging::log("AEC setState " + to_string(requested) + " early out");
    } else {
        const auto outputType = requested == State::echoCancellation
                                    ? HALAudioUnitPlayThru::OutputType::echoCancelling(inputDevice)
                                    : HALAudioUnitPlayThru::OutputType::normal();
        if (halPlayThruAU) {
            halPlayThruAU->disposeAudioUnit();
        }
        halPlayThruAU = std::make_unique<HALAudioUnitPlayThru>();
        const OSStatus status = halPlayThruAU->start(outputDevice, outputType, inputRingBuffer, outputAECRingBuffer);
        if (status != noErr) {
            printWithPrepend("WARNING: AEC AU start failed: " + std::to_string(status), "setState(state:)");
        } else {
            ns::NotificationCenter::defaultCenter().post(iaPlayThruEchoCancellationChangeNotification);
            state = requested;
        }
    }
    InternalAudioDebugging::log("AEC setState END " + to_string(requested));
}

void AdaptiveEchoCancellationAudioUnitPlayThru::updateAudioUnitBasedOnClientIO() {
    if (!usesVoiceProcessing()) {
        InternalAudioDebugging::log("No input device, so no echo cancellation");
        setState(State::noEchoCancellation);
        return;
    }
    CFArrayRef clients;
    try {
        clients = audioObject::ovrelDriverClientsDoingIO(loopbackDevice);
    } catch (const CoreAudioError&) {
        setState(State::echoCancellation);
        return;
    }
    InternalAudioDebugging::log("Clients doing IO: " + CFCopyDescription(clients));
    const bool zoomDoesIO = CFArrayContainsValue(clients, CFStringCreate(kZoomBundleID));
    setState(zoomDoesIO ? State::noEchoCancellation : State::echoCancellation);
}

OSStatus AdaptiveEchoCancellationAudioUnitPlayThru::setup() {
    updateAudioUnitBasedOnClientIO();
    if (!usesVoiceProcessing()) {
        return noErr;
    }
    return AudioObjectAddPropertyListener(loopbackDevice, &kClientsDoingIOAddress, loopbackDeviceClientsDoingIOListener,
                                          this);
}

OSStatus AdaptiveEchoCancellationAudioUnitPlayThru::changeOutputDevice(UInt32 to) {
    if (to == outputDevice) {
        InternalAudioDebugging::log("No change in playthrough output device...");
        return noErr;
    }
    InternalAudioDebugging::log("Changing play through output device from " + std::to_string(outputDevice) + " -> to " +
                                std::to_string(to));
    outputDevice = to;
    // Restart the running mode on the new device; with no unit ever started this ends in the early-out.
    const State remembered = state;
    state = State::initial;
    setState(remembered);
    return noErr;
}

OSStatus AdaptiveEchoCancellationAudioUnitPlayThru::loopbackDeviceClientsDoingIOListener(
    AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* clientData) {
    // Removal in the destructor waits for a call in flight, so the object is still there to take a weak
    // reference from.
    std::weak_ptr<AdaptiveEchoCancellationAudioUnitPlayThru> weakSelf =
        static_cast<AdaptiveEchoCancellationAudioUnitPlayThru*>(clientData)->weak_from_this();
    dispatch::DispatchQueue::main()->async([weakSelf] {
        InternalAudioDebugging::log("Loopback device client io change");
        if (auto self = weakSelf.lock()) {
            self->updateAudioUnitBasedOnClientIO();
        }
    });
    return noErr;
}
