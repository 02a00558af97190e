#pragma once
// Runs the play-through output unit and picks its kind: the voice-processing unit, which cancels the played
// sound's echo in the microphone, when echo cancellation is done by the platform and a microphone is recorded,
// unless the Zoom client does IO on the loopback device (it cancels its own echo); otherwise the plain unit.
// Follows the loopback device's client list and moves to a new output device on request. All operations run
// on the main thread; create with std::make_shared (the client-list listener reaches it weakly).

#include "ZovovereZuv/AcousticEchoCancellationType.h"
#include "ZovovereZuv/HALAudioUnitPlayThru.h"

#include <CoreAudio/AudioHardware.h>
#include <Foundation/QueueRole.h>

#include <atomic>
#include <memory>
#include <string>

class AdaptiveEchoCancellationAudioUnitPlayThru
    : public std::enable_shared_from_this<AdaptiveEchoCancellationAudioUnitPlayThru> {
public:
    enum class State { initial, noEchoCancellation, echoCancellation };

    // Posted on the main thread after each successful start of an output unit.
    static constexpr const char* iaPlayThruEchoCancellationChangeNotification = "IAPlayThruEchoCancellationChange";

    AdaptiveEchoCancellationAudioUnitPlayThru(
        UInt32 inputDevice, UInt32 outputDevice, UInt32 loopbackDevice, TPCircularBuffer* inputRingBuffer,
        TPCircularBuffer* outputAECRingBuffer,
        AcousticEchoCancellationType echoCancellationType = processAcousticEchoCancellationType());
    ~AdaptiveEchoCancellationAudioUnitPlayThru();
    AdaptiveEchoCancellationAudioUnitPlayThru(const AdaptiveEchoCancellationAudioUnitPlayThru&) = delete;
    AdaptiveEchoCancellationAudioUnitPlayThru& operator=(const AdaptiveEchoCancellationAudioUnitPlayThru&) = delete;

    void disposeAudioUnit();
    // Asks for a mode; it becomes the wanted mode even when its unit then fails to start.
    void setState(State state);
    void updateAudioUnitBasedOnClientIO();
    // Starts the unit of the current mode; the status of adding the client-list listener, else 0.
    OSStatus setup();
    OSStatus changeOutputDevice(UInt32 to);

    const UInt32 inputDevice;
    UInt32 outputDevice;
    const UInt32 loopbackDevice;
    TPCircularBuffer* const inputRingBuffer;
    TPCircularBuffer* const outputAECRingBuffer;
    std::unique_ptr<HALAudioUnitPlayThru> halPlayThruAU;
    // The mode whose unit runs now (initial: none). Written on the main thread, read by the capture pipeline
    // on the media-writer queue.
    std::atomic<State> state{State::initial};
    // The mode last asked for, kept across a failed start so that the next request or output change starts
    // it again. Main thread.
    State wantedState OVREL_GUARDED_BY(dispatch::mainThread) = State::initial;

private:
    bool usesVoiceProcessing() const;
    // restartRunning: start the unit again also when the mode already runs (on a new output device).
    void applyState(State requested, bool restartRunning) OVREL_REQUIRES(dispatch::mainThread);
    void startUnit(State requested) OVREL_REQUIRES(dispatch::mainThread);
    static OSStatus loopbackDeviceClientsDoingIOListener(AudioObjectID device, UInt32 numberAddresses,
                                                         const AudioObjectPropertyAddress* addresses, void* clientData);

    const AcousticEchoCancellationType echoCancellationType;
};

// The case name.
std::string to_string(AdaptiveEchoCancellationAudioUnitPlayThru::State state);
