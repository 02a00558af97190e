#pragma once
// One output unit that plays the play-through ring on a real output device: the plain HAL output unit, or the
// voice-processing unit, which also removes the played sound's echo from a microphone. Started at most once;
// a restart takes a new object. Start, dispose and release run on the main thread.

#include <HALAudioPlayThruRenderCallback/HALAudioPlayThruRenderCallback.h>

#include <AudioToolbox/AudioUnit.h>

class HALAudioUnitPlayThru {
public:
    class OutputType {
    public:
        enum class Kind { echoCancelling, normal };
        static OutputType echoCancelling(UInt32 microphone) { return {Kind::echoCancelling, microphone}; }
        static OutputType normal() { return {Kind::normal, 0}; }
        Kind kind;
        UInt32 microphone; // echoCancelling only
    };

    HALAudioUnitPlayThru() = default;
    ~HALAudioUnitPlayThru();
    HALAudioUnitPlayThru(const HALAudioUnitPlayThru&) = delete;
    HALAudioUnitPlayThru& operator=(const HALAudioUnitPlayThru&) = delete;

    // The first failing status, else 0. A failure after the unit was created leaves it in audioUnit for
    // disposeAudioUnit().
    OSStatus start(UInt32 outputDevice, OutputType outputType, TPCircularBuffer* inputRingBuffer,
                   TPCircularBuffer* outputAECRingBuffer);
    void disposeAudioUnit();
    // The render callback's lag threshold for sound captured from `inputDevice` and played on `outputDevice`,
    // from the chunk sizes the two report; an unreadable size counts as none.
    static UInt32 lagThresholdFrames(UInt32 inputDevice, UInt32 outputDevice);

    AudioUnit audioUnit = nullptr;
    // The render callback reads this by address while the unit runs: filled before the unit is initialised.
    HALAudioPlayThruRenderCallbackState renderOutputCallbackState{};

private:
    OSStatus configureInput(AudioUnit au, UInt32 inputDevice);
    OSStatus configureOutput(AudioUnit au, UInt32 device, TPCircularBuffer* inputRingBuffer, Float32 outputVolume,
                             TPCircularBuffer* outputAECRingBuffer);
};
