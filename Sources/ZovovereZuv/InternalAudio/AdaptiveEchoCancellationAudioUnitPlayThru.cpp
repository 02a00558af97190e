/*
 * Keeps one output unit running in the mode that the current conditions call for, and replaces the
 * whole unit whenever the mode or the output device changes. A mode request passes through
 * setState to applyState, which drops requests that need no work, and on to startUnit, which
 * builds the unit and publishes the outcome in state. setup makes the first choice and then
 * registers the client-list listener; its callbacks hop to the main thread and repeat the same
 * choice. wantedState outlives a failed start while state falls back to initial, and that
 * difference is what lets a later request try again.
 */
#include "ZovovereZuv/AdaptiveEchoCancellationAudioUnitPlayThru.h"

#include "ZovovereZuv/AudioObjectIDExtension.h"
#include "ZovovereZuv/CoreAudioError.h"
#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/QueueRole.h>

namespace {

// Adding and removing the listener both use this address, because Core Audio finds a registration
// by its address, callback and client data together.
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
    // Reached only by a value outside the enumeration, since each named case returns above.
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
    // The listener is removed first, so no new client change is reported while a leftover unit is
    // torn down.
    if (halPlayThruAU) {
        printWithPrepend("WARNING: play through audio unit must be stopped before deinit", "deinit");
        disposeAudioUnit();
    }
}

bool AdaptiveEchoCancellationAudioUnitPlayThru::usesVoiceProcessing() const {
    // Device 0 stands for no microphone. Both operands are const members, so the answer holds for
    // the object's whole life.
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
    dispatch::mainThread.assertCurrent();
    applyState(requested, false);
}

void AdaptiveEchoCancellationAudioUnitPlayThru::applyState(State requested, bool restartRunning) {
    InternalAudioDebugging::log("AEC setState START " + to_string(requested));
    // initial is never remembered as a wish: asking for it neither stops a running unit nor
    // changes what a later output change restarts.
    if (requested != State::initial) {
        wantedState = requested;
    }
    // With echoCancellation running, a second request for it ends here. After a failed start state
    // is initial, so the same request passes and tries again.
    if (requested == State::initial || (!restartRunning && requested == state)) {
        InternalAudioDebugging::log("AEC setState " + to_string(requested) + " early out");
    } else {
        startUnit(requested);
    }
    InternalAudioDebugging::log("AEC setState END " + to_string(requested));
}

void AdaptiveEchoCancellationAudioUnitPlayThru::startUnit(State requested) {
    const auto outputType = requested == State::echoCancellation
                                ? HALAudioUnitPlayThru::OutputType::echoCancelling(inputDevice)
                                : HALAudioUnitPlayThru::OutputType::normal();
    // The old unit is disposed before its successor is created, so the two never use the ring
    // buffers side by side.
    if (halPlayThruAU) {
        halPlayThruAU->disposeAudioUnit();
    }
    // Kept because the failure path overwrites state but must still know whether a mode was
    // running before.
    const State previous = state;
    halPlayThruAU = std::make_unique<HALAudioUnitPlayThru>();
    // Set before start, and worked out anew for each unit because it depends on the current output
    // device.
    halPlayThruAU->renderOutputCallbackState.lagThresholdFrames =
        HALAudioUnitPlayThru::lagThresholdFrames(loopbackDevice, outputDevice);
    const OSStatus status = halPlayThruAU->start(outputDevice, outputType, inputRingBuffer, outputAECRingBuffer);
    if (status != noErr) {
        printWithPrepend("WARNING: AEC AU start failed: " + std::to_string(status), "setState(state:)");
        // The previous unit is gone too: no mode runs until a later start succeeds.
        state = State::initial;
        // Observers hear of a failure only if it ended a running mode; a failed first start goes
        // from initial to initial and changes nothing for them.
        if (previous != State::initial) {
            ns::NotificationCenter::defaultCenter().post(iaPlayThruEchoCancellationChangeNotification);
        }
        return;
    }
    // Observers read state at once (the microphone gain depends on it): set it before telling them.
    state = requested;
    ns::NotificationCenter::defaultCenter().post(iaPlayThruEchoCancellationChangeNotification);
}

void AdaptiveEchoCancellationAudioUnitPlayThru::updateAudioUnitBasedOnClientIO() {
    dispatch::mainThread.assertCurrent();
    if (!usesVoiceProcessing()) {
        InternalAudioDebugging::log("No input device, so no echo cancellation");
        setState(State::noEchoCancellation);
        return;
    }
    CFArrayRef clients;
    try {
        // If the client list cannot be read, the choice is the same as for a list without Zoom:
        // echo cancellation stays on.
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
    dispatch::mainThread.assertCurrent();
    updateAudioUnitBasedOnClientIO();
    // Without voice processing the client list has no influence on the mode, so there is nothing
    // to listen for.
    if (!usesVoiceProcessing()) {
        return noErr;
    }
    // The returned status covers the registration only; a unit that failed to start shows in state
    // instead.
    return AudioObjectAddPropertyListener(loopbackDevice, &kClientsDoingIOAddress, loopbackDeviceClientsDoingIOListener,
                                          this);
}

OSStatus AdaptiveEchoCancellationAudioUnitPlayThru::changeOutputDevice(UInt32 to) {
    dispatch::mainThread.assertCurrent();
    if (to == outputDevice) {
        InternalAudioDebugging::log("No change in playthrough output device...");
        return noErr;
    }
    InternalAudioDebugging::log("Changing play through output device from " + std::to_string(outputDevice) + " -> to " +
                                std::to_string(to));
    // Must be stored before the restart, which reads it for both the lag threshold and the start
    // call.
    outputDevice = to;
    // Start the wanted mode on the new device, also after a failed start; with none ever asked for, nothing.
    applyState(wantedState, true);
    // A failed restart is not reported here either; state is then initial.
    return noErr;
}

OSStatus AdaptiveEchoCancellationAudioUnitPlayThru::loopbackDeviceClientsDoingIOListener(
    AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* clientData) {
    // Removal in the destructor waits for a call in flight, so the object is still there to take a weak
    // reference from.
    std::weak_ptr<AdaptiveEchoCancellationAudioUnitPlayThru> weakSelf =
        static_cast<AdaptiveEchoCancellationAudioUnitPlayThru*>(clientData)->weak_from_this();
    // The mode may only be changed on the main thread, hence the hop. The block rereads the whole
    // client list rather than carrying the change along, so several queued notices settle on the
    // same mode, and those that find it already running do nothing.
    dispatch::DispatchQueue::main()->async([weakSelf] {
        InternalAudioDebugging::log("Loopback device client io change");
        if (auto self = weakSelf.lock()) {
            self->updateAudioUnitBasedOnClientIO();
        }
    });
    return noErr;
}
