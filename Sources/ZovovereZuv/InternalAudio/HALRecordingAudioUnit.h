#pragma once
// The capture unit of the play-through: a HAL output unit used for input only on the loopback device, whose
// input callback appends every captured slice to the play-through ring. Started at most once; start, dispose
// and release run on the main thread.

#include <HALAudioPlayThruRenderCallback/HALAudioPlayThruRenderCallback.h>

#include <AudioToolbox/AudioUnit.h>

class HALRecordingAudioUnit {
public:
    HALRecordingAudioUnit() = default;
    ~HALRecordingAudioUnit();
    HALRecordingAudioUnit(const HALRecordingAudioUnit&) = delete;
    HALRecordingAudioUnit& operator=(const HALRecordingAudioUnit&) = delete;

    // The first failing status, else 0. A failure after the unit was created leaves it for disposeAudioUnit().
    OSStatus start(UInt32 inputDevice, TPCircularBuffer* outputRingBuffer);
    void disposeAudioUnit();

    AudioUnit audioUnit = nullptr;
    // Read by the input callback by address while the unit runs: filled before the unit is initialised.
    HALRecordingInputCallbackState inputCallbackState{};

private:
    OSStatus configureInput(AudioUnit au, UInt32 inputDevice, TPCircularBuffer* outputRingBuffer);
};
