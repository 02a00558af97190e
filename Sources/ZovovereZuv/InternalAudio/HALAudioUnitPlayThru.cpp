/*
 * Plays the play-through ring on a real output device through one audio unit, which pulls its
 * sound by calling a render callback. start() picks the kind of unit, creates it, sets it up
 * through configureInput() when echo cancelling and then configureOutput(), and finally
 * initialises and starts it, returning early when a step fails. The callback works from
 * renderOutputCallbackState, so that record has to be complete before the unit runs and has to
 * outlast it. disposeAudioUnit() ends the unit's life, after a failed start as well.
 */
#include "ZovovereZuv/HALAudioUnitPlayThru.h"

#include "ZovovereZuv/AudioUnitProperties.h"
#include "ZovovereZuv/InternalAudioDebugging.h"
#include "ZovovereZuv/PlayThrough.h"
#include "ZovovereZuv/PrintWithPrepend.h"

#include <string>

HALAudioUnitPlayThru::~HALAudioUnitPlayThru() {
    InternalAudioDebugging::log("Output HALAU deinit");
    if (audioUnit) {
        // A running unit would keep calling into the state record that goes with this object.
        printWithPrepend("WARNING: output AUHAL must be disposed before deinit", "deinit");
        // Members are destroyed after this body, so renderOutputCallbackState still exists while
        // the unit is being stopped.
        disposeAudioUnit();
    }
}

OSStatus HALAudioUnitPlayThru::start(UInt32 outputDevice, OutputType outputType, TPCircularBuffer* inputRingBuffer,
                                     TPCircularBuffer* outputAECRingBuffer) {
    const bool echoCancelling = outputType.kind == OutputType::Kind::echoCancelling;
    const AudioComponentDescription description{
        kAudioUnitType_Output, echoCancelling ? kAudioUnitSubType_VoiceProcessingIO : kAudioUnitSubType_HALOutput,
        kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    if (!component) {
        return kMissingAudioComponent;
    }
    OSStatus status = AudioComponentInstanceNew(component, &audioUnit);
    InternalAudioDebugging::logStatus("AUVPIO InstanceNew", status);
    if (status != noErr) {
        return status;
    }

    Float32 gain = 1.0f;
    // Only the voice-processing unit needs its microphone side set up; the plain unit skips this
    // and has its input turned off in configureOutput().
    if (echoCancelling) {
        status = configureInput(audioUnit, outputType.microphone);
        InternalAudioDebugging::logStatus("AUVPIO configureInput", status);
        if (status != noErr) {
            return status;
        }
        // The voice-processing unit plays noticeably quieter than the plain one.
        gain = 2.0f;
    }

    status = configureOutput(audioUnit, outputDevice, inputRingBuffer, gain, outputAECRingBuffer);
    InternalAudioDebugging::logStatus("AUVPIO configureOutput", status);
    if (status != noErr) {
        return status;
    }
    // Initialisation works from the formats and devices set above, and once the unit is started
    // the callback may run on an audio thread, so neither step can move up.
    status = AudioUnitInitialize(audioUnit);
    InternalAudioDebugging::logStatus("AUVPIO AudioUnitInitialize", status);
    if (status != noErr) {
        return status;
    }
    status = AudioOutputUnitStart(audioUnit);
    InternalAudioDebugging::logStatus("AUVPIO AudioOutputUnitStart", status);
    return status;
}

OSStatus HALAudioUnitPlayThru::configureInput(AudioUnit au, UInt32 inputDevice) {
    // Element 1 is the microphone side, and its output scope is where captured sound leaves the
    // unit, so this sets the format the unit delivers, not the microphone's own.
    OSStatus status = setAudioUnitProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                           PlayThrough::K::streamFormat);
    InternalAudioDebugging::logStatus("AUVPIO configureInput kAudioUnitProperty_StreamFormat", status);
    if (status != noErr) {
        return status;
    }
    status = setAudioUnitProperty(au, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, inputDevice);
    InternalAudioDebugging::logStatus("AUVPIO configureInput kAudioOutputUnitProperty_CurrentDevice inelt", status);
    return status;
}

OSStatus HALAudioUnitPlayThru::configureOutput(AudioUnit au, UInt32 device, TPCircularBuffer* inputRingBuffer,
                                               Float32 outputVolume, TPCircularBuffer* outputAECRingBuffer) {
    // The unit is given the address of this member, so the record is filled before the callback is
    // registered.
    renderOutputCallbackState.inputRingBuffer = inputRingBuffer;
    renderOutputCallbackState.outputAECRingBuffer = outputAECRingBuffer;
    renderOutputCallbackState.formatASBD = PlayThrough::K::streamFormat;
    renderOutputCallbackState.volume = outputVolume;

    const AURenderCallbackStruct callback = createHALAudioPlayThruRenderCallbackStruct(&renderOutputCallbackState);
    OSStatus status =
        setAudioUnitProperty(au, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, callback);
    InternalAudioDebugging::logStatus("AUVPIO configureOutput kAudioUnitProperty_SetRenderCallback", status);
    if (status != noErr) {
        return status;
    }
    // Element 1 is the capture side, which plain playback does not use. The value is written as a
    // UInt32 because setAudioUnitProperty() passes the size of the type it is given, here 4 bytes.
    status = setAudioUnitProperty(au, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(0));
    InternalAudioDebugging::logStatus("AUVPIO configureOutput kAudioOutputUnitProperty_EnableIO input", status);
    // The voice-processing unit keeps its input on and says so; that is what it needs anyway.
    if (status != noErr && status != kAudioUnitErr_PropertyNotWritable) {
        return status;
    }
    // Element 0 is the playing side, and its input scope describes what the callback supplies, so
    // it has to match formatASBD above; both come from the same constant.
    status = setAudioUnitProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                  PlayThrough::K::streamFormat);
    InternalAudioDebugging::logStatus("AUVPIO configureOutput kAudioUnitProperty_StreamFormat input", status);
    if (status != noErr) {
        return status;
    }
    status = setAudioUnitProperty(au, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device);
    InternalAudioDebugging::logStatus("AUVPIO configureOutput kAudioOutputUnitProperty_CurrentDevice outelt", status);
    return status;
}

UInt32 HALAudioUnitPlayThru::lagThresholdFrames(UInt32 inputDevice, UInt32 outputDevice) {
    const auto chunk = [](UInt32 device, AudioObjectPropertyScope scope) {
        const AudioObjectPropertyAddress address{kAudioDevicePropertyBufferFrameSize, scope,
                                                 kAudioObjectPropertyElementMain};
        UInt32 frames = 0;
        UInt32 size = sizeof frames;
        // A failed query yields 0 and does not stop the calculation: if only the output reports a
        // size, say 512, the pair passed on is 0 and 512.
        return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &frames) == noErr ? frames : 0u;
    };
    const UInt32 input = chunk(inputDevice, kAudioObjectPropertyScopeInput);
    const UInt32 output = chunk(outputDevice, kAudioObjectPropertyScopeOutput);
    const UInt32 threshold = playThroughLagThresholdFrames(input, output);
    InternalAudioDebugging::log("Play-through lag threshold " + std::to_string(threshold) + " frames (input chunk " +
                                std::to_string(input) + ", output chunk " + std::to_string(output) + ")");
    return threshold;
}

void HALAudioUnitPlayThru::disposeAudioUnit() {
    // stopAndDisposeAudioUnit() clears the handle, so a second call, or one after a start that
    // created no unit, ends here with a message.
    if (!audioUnit) {
        printWithPrepend("No output AUHAL to dispose", "disposeAudioUnit()");
        return;
    }
    stopAndDisposeAudioUnit(audioUnit);
}
