/*
 * Captures from an input device by running a HAL output unit with its directions swapped: input
 * on, output off. start() creates the unit, has configureInput set it up, then initialises and
 * starts it, returning at the first failing status. The input callback gets the address of
 * inputCallbackState, which holds the unit, the ring and the format, so this object must stay
 * alive until disposeAudioUnit() has stopped the unit.
 */
#include "ZovovereZuv/HALRecordingAudioUnit.h"

#include "ZovovereZuv/AudioUnitProperties.h"
#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PlayThrough.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <string>

HALRecordingAudioUnit::~HALRecordingAudioUnit() {
    InternalAudioDebugging::log("input HALAU deinit");
    if (audioUnit) {
        printWithPrepend("WARNING: input AUHAL must be stopped before deinit", "deinit");
        disposeAudioUnit();
    }
}

OSStatus HALRecordingAudioUnit::start(UInt32 inputDevice, TPCircularBuffer* outputRingBuffer) {
    const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    if (!component) {
        return kMissingAudioComponent;
    }
    if (OSStatus status = AudioComponentInstanceNew(component, &audioUnit); status != noErr) {
        return status;
    }
    if (OSStatus status = configureInput(audioUnit, inputDevice, outputRingBuffer); status != noErr) {
        return status;
    }
    if (OSStatus status = AudioUnitInitialize(audioUnit); status != noErr) {
        return status;
    }
    return AudioOutputUnitStart(audioUnit);
}

OSStatus HALRecordingAudioUnit::configureInput(AudioUnit au, UInt32 inputDevice, TPCircularBuffer* outputRingBuffer) {
    // A new HAL output unit has output enabled and input disabled. Both switches are turned round
    // before the device is assigned, because the unit has to accept that device for capture.
    if (OSStatus status =
            setAudioUnitProperty(au, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1));
        status != noErr) {
        return status;
    }
    if (OSStatus status =
            setAudioUnitProperty(au, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0));
        status != noErr) {
        return status;
    }
    if (OSStatus status =
            setAudioUnitProperty(au, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, inputDevice);
        status != noErr) {
        return status;
    }
    // On element 1 the output scope is the side facing the program: captured samples are handed
    // over in the play-through format, the same one stored in formatASBD below.
    if (OSStatus status = setAudioUnitProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                               PlayThrough::K::streamFormat);
        status != noErr) {
        return status;
    }
    // An input callback is told that samples are ready without being given them, so the record
    // carries the unit from which they are to be fetched. It is filled before the callback is
    // registered.
    inputCallbackState.audioUnit = au;
    inputCallbackState.outputRingBuffer = outputRingBuffer;
    inputCallbackState.formatASBD = PlayThrough::K::streamFormat;
    const AURenderCallbackStruct callback = createHALRecordingInputCallbackStruct(&inputCallbackState);
    return setAudioUnitProperty(au, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 1, callback);
}

// Also called by the destructor. stopAndDisposeAudioUnit clears the handle, so a repeated call
// ends at the printed line.
void HALRecordingAudioUnit::disposeAudioUnit() {
    if (!audioUnit) {
        printWithPrepend("No input AUHAL to dispose", "disposeAudioUnit()");
        return;
    }
    stopAndDisposeAudioUnit(audioUnit);
}
