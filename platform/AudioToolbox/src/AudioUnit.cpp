// The two output units. Each runs IO procs on its devices; converts between the device's streams
// (interleaved float per stream, at the device's rate) and the client's format (float, planar or
// interleaved, at the client's rate, linear interpolation when the two rates differ); and calls the
// client's render and input callbacks from the IO thread.
//
// The unit API: components, instances, properties, initialise, start and stop, render. The IO path is in
// UnitIO.cpp, the converter in Converter.h, the fault table in FaultTable.cpp.

#include "FaultTable.h"
#include "UnitState.h"

#include <AudioToolbox/AudioUnit.h>
#include <AudioToolbox/AudioUnitTesting.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

using namespace audiotoolbox::detail;

namespace {

// An AudioComponent handle is a pointer into this array. AudioComponentFindNext steps from one
// entry to the next, so the order here is the order of the search: a description naming only the
// output type yields the HAL unit first, then the voice-processing one.
const OpaqueAudioComponent kComponents[] = {
    {{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}},
    {{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO, kAudioUnitManufacturer_Apple, 0, 0}},
};

std::atomic<int> gLiveInstances{0};

// Returns 0 when the query fails. AudioUnitInitialize reads a zero device ID as no device on that
// side.
UInt32 deviceU32(AudioObjectID device, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 v = 0;
    UInt32 size = 4;
    return AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &v) == noErr ? v : 0;
}

void logWrite(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, OSStatus status,
              const void* data, UInt32 size) {
    UInt32 value = 0;
    if ((id == kAudioOutputUnitProperty_CurrentDevice || id == kAudioOutputUnitProperty_EnableIO) && data &&
        size >= 4) {
        std::memcpy(&value, data, 4);
    }
    ns::LockGuard lock(u->logMutex);
    u->writes.push_back({id, scope, element, status, value});
}

// Does nothing on a unit that is not running, so stop, uninitialise and dispose can all call it
// freely. The procs stay registered, and a later start uses them again.
OSStatus stopUnit(AudioUnit u) {
    if (!u->running) {
        return noErr;
    }
    // Each stop returns once its proc is not running (or at once on the IO thread itself).
    if (u->outputProc) {
        AudioDeviceStop(u->outputDevice, u->outputProc);
    }
    if (u->inputProc) {
        AudioDeviceStop(u->inputDevice, u->inputProc);
    }
    u->running = false;
    return noErr;
}

// Callers stop the unit first, except where a start failed before anything ran. Clearing the IDs
// makes a second call harmless and lets the next start register new procs.
void destroyProcs(AudioUnit u) {
    if (u->outputProc) {
        AudioDeviceDestroyIOProcID(u->outputDevice, u->outputProc);
        u->outputProc = nullptr;
    }
    if (u->inputProc) {
        AudioDeviceDestroyIOProcID(u->inputDevice, u->inputProc);
        u->inputProc = nullptr;
    }
}

} // namespace

namespace audiotoolbox::detail {

// Accepts only little-endian 32-bit float PCM with 1 to 64 channels and sizes that agree with the
// layout. A planar frame is 4 bytes whatever the channel count, as each buffer holds one channel;
// an interleaved stereo frame must be 8. With one frame per packet, the packet size has to equal
// the frame size.
bool supportedClientFormat(const AudioStreamBasicDescription& f) {
    const bool planar = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) &&
           !(f.mFormatFlags & kAudioFormatFlagIsBigEndian) && f.mBitsPerChannel == 32 && f.mFramesPerPacket == 1 &&
           f.mChannelsPerFrame >= 1 && f.mChannelsPerFrame <= 64 && f.mSampleRate > 0 &&
           f.mBytesPerFrame == (planar ? 4 : 4 * f.mChannelsPerFrame) && f.mBytesPerPacket == f.mBytesPerFrame;
}

AudioStreamBasicDescription planarFloat(Float64 rate, UInt32 channels) {
    return AudioStreamBasicDescription{rate,
                                       kAudioFormatLinearPCM,
                                       kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved,
                                       4,
                                       1,
                                       4,
                                       channels,
                                       32,
                                       0};
}

AudioStreamBasicDescription interleavedFloat(Float64 rate, UInt32 channels) {
    return AudioStreamBasicDescription{
        rate, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4 * channels, 1, 4 * channels, channels, 32,
        0};
}

Float64 deviceRate(AudioObjectID device) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    Float64 v = 0;
    UInt32 size = 8;
    return AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &v) == noErr ? v : 0;
}

// Adds up the channels of all the device's streams in one direction: a stereo buffer and a mono
// buffer give 3. The size is asked for first because the buffer list varies in length. Failure and
// a device without streams both give 0, which AudioUnitInitialize takes as a side that cannot be
// used.
UInt32 deviceChannels(AudioObjectID device, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration, scope, 0};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != noErr || size == 0) {
        return 0;
    }
    std::vector<unsigned char> bytes(size);
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, bytes.data()) != noErr) {
        return 0;
    }
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
    UInt32 channels = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        channels += list->mBuffers[i].mNumberChannels;
    }
    return channels;
}

AudioObjectID defaultDevice(bool output) {
    return deviceU32(kAudioObjectSystemObject,
                     output ? kAudioHardwarePropertyDefaultOutputDevice : kAudioHardwarePropertyDefaultInputDevice);
}

} // namespace audiotoolbox::detail

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* d) {
    if (!d) {
        return nullptr;
    }
    const auto* begin = std::begin(kComponents);
    const auto* it = inComponent ? inComponent + 1 : begin;
    auto& table = faults();
    ns::LockGuard lock(table.mutex);
    for (; it < std::end(kComponents); ++it) {
        const auto& c = it->description;
        const bool matches = (!d->componentType || d->componentType == c.componentType) &&
                             (!d->componentSubType || d->componentSubType == c.componentSubType) &&
                             (!d->componentManufacturer || d->componentManufacturer == c.componentManufacturer);
        if (matches &&
            std::find(table.missing.begin(), table.missing.end(), c.componentSubType) == table.missing.end()) {
            return it;
        }
    }
    return nullptr;
}

OSStatus AudioComponentGetDescription(AudioComponent inComponent, AudioComponentDescription* outDesc) {
    if (!inComponent || !outDesc) {
        return paramErr;
    }
    *outDesc = inComponent->description;
    return noErr;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
    if (!inComponent || !outInstance) {
        return paramErr;
    }
    // An injected failure comes before the allocation, so the caller has nothing to dispose and
    // the live count is unchanged.
    if (OSStatus s = faults().take(audiounitsim::UnitOperation::instanceNew)) {
        return s;
    }
    auto* u = new OpaqueAudioComponentInstance();
    u->subtype = inComponent->description.componentSubType;
    u->voiceProcessing = u->subtype == kAudioUnitSubType_VoiceProcessingIO;
    u->outputDevice = defaultDevice(true);
    // A voice-processing unit begins with its input enabled and separate default devices for the
    // two sides. The other unit has a single device, and AudioOutputUnitStart relies on the two
    // IDs being equal to register one proc for both directions.
    if (u->voiceProcessing) {
        u->enableInput = 1;
        u->inputDevice = defaultDevice(false);
    } else {
        u->inputDevice = u->outputDevice; // one device for both sides until the client picks one
    }
    ++gLiveInstances;
    *outInstance = u;
    return noErr;
}

// The order matters: the IO procs were registered with this unit as their client data, so they
// must be stopped and destroyed, and the rate watching ended, before the memory goes.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance u) {
    if (!u) {
        return paramErr;
    }
    stopUnit(u);
    destroyProcs(u);
    unwatchRates(u);
    delete u;
    --gLiveInstances;
    return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, UInt32 size) {
    if (!u) {
        return paramErr;
    }
    // Every return below goes through this helper, so the log also shows refused writes and
    // injected faults. Only a null unit leaves no entry.
    auto result = [&](OSStatus status) {
        logWrite(u, id, scope, element, status, data, size);
        return status;
    };
    if (OSStatus s = faults().take(audiounitsim::UnitOperation::setProperty, id)) {
        return result(s);
    }
    if (!data) {
        return result(paramErr);
    }
    // This check comes before the switch, so it holds for all properties, including those whose
    // element is otherwise ignored.
    if (element > 1) {
        return result(kAudioUnitErr_InvalidElement);
    }
    switch (id) {
    case kAudioUnitProperty_StreamFormat: {
        if (size != sizeof(AudioStreamBasicDescription)) {
            return result(kAudioUnitErr_InvalidParameter);
        }
        // The client's formats sit on the inner sides: what it feeds into element 0 and what it
        // gets out of element 1. The outer sides follow the device, so output scope on element 0
        // is reported as not writable, while global scope is an invalid scope.
        const bool clientOutput = scope == kAudioUnitScope_Input && element == 0;
        const bool clientInput = scope == kAudioUnitScope_Output && element == 1;
        if (!clientOutput && !clientInput) {
            return result(scope == kAudioUnitScope_Global ? kAudioUnitErr_InvalidScope
                                                          : kAudioUnitErr_PropertyNotWritable); // the device side
        }
        // Formats, slice size, enabled sides and devices are fixed from AudioUnitInitialize, which
        // allocates and reads device rates from them, until AudioUnitUninitialize.
        if (u->initialized) {
            return result(kAudioUnitErr_Initialized);
        }
        AudioStreamBasicDescription f;
        std::memcpy(&f, data, sizeof f);
        if (!supportedClientFormat(f)) {
            return result(kAudioUnitErr_FormatNotSupported);
        }
        (clientOutput ? u->outputFormat : u->inputFormat) = f;
        return result(noErr);
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
        if (size != 4) {
            return result(kAudioUnitErr_InvalidParameter);
        }
        if (u->initialized) {
            return result(kAudioUnitErr_Initialized);
        }
        UInt32 v = 0;
        std::memcpy(&v, data, 4);
        // The accepted range is 1 to 16384 frames, both ends included.
        if (v == 0 || v > 16384) {
            return result(kAudioUnitErr_InvalidPropertyValue);
        }
        u->maxFrames = v;
        return result(noErr);
    }
    case kAudioUnitProperty_SetRenderCallback:
    case kAudioOutputUnitProperty_SetInputCallback: {
        if (size != sizeof(AURenderCallbackStruct)) {
            return result(kAudioUnitErr_InvalidParameter);
        }
        // The IO thread calls these callbacks while the unit runs, so they may change only when it
        // is stopped. Being initialised is no obstacle, unlike for the formats.
        if (u->running) {
            return result(kAudioUnitErr_CannotDoInCurrentContext);
        }
        AURenderCallbackStruct cb;
        std::memcpy(&cb, data, sizeof cb);
        (id == kAudioUnitProperty_SetRenderCallback ? u->renderCallback : u->inputCallback) = cb;
        return result(noErr);
    }
    case kAudioOutputUnitProperty_EnableIO: {
        if (size != 4) {
            return result(kAudioUnitErr_InvalidParameter);
        }
        if (u->voiceProcessing) {
            return result(kAudioUnitErr_PropertyNotWritable); // both sides always run
        }
        // These are the device-facing sides, the opposite scopes from those the stream format
        // accepts: input scope for element 1 and output scope for element 0.
        const bool input = scope == kAudioUnitScope_Input && element == 1;
        const bool output = scope == kAudioUnitScope_Output && element == 0;
        if (!input && !output) {
            return result(kAudioUnitErr_InvalidScope);
        }
        if (u->initialized) {
            return result(kAudioUnitErr_Initialized);
        }
        // Any nonzero flag is stored as 1, whereas the write log keeps the number as given: 5
        // enables the side and is logged as 5.
        UInt32 v = 0;
        std::memcpy(&v, data, 4);
        (input ? u->enableInput : u->enableOutput) = v ? 1 : 0;
        return result(noErr);
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
        if (size != sizeof(AudioObjectID)) {
            return result(kAudioUnitErr_InvalidParameter);
        }
        if (scope != kAudioUnitScope_Global) {
            return result(kAudioUnitErr_InvalidScope);
        }
        if (u->initialized) {
            return result(kAudioUnitErr_Initialized);
        }
        AudioObjectID device = 0;
        std::memcpy(&device, data, 4);
        const AudioObjectPropertyAddress alive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0};
        // Only the presence of the property is tested, not its value. An ID that does not have it
        // is refused and the unit keeps its current devices.
        if (!AudioObjectHasProperty(device, &alive)) {
            return result(kAudioUnitErr_InvalidPropertyValue);
        }
        // The voice-processing unit takes a device per element. The HAL unit ignores the element
        // and moves both sides together, which keeps its two IDs equal.
        if (u->voiceProcessing) {
            (element == 1 ? u->inputDevice : u->outputDevice) = device;
        } else {
            u->outputDevice = u->inputDevice = device;
        }
        return result(noErr);
    }
    default:
        return result(kAudioUnitErr_InvalidProperty);
    }
}

// Size and writability depend on the property alone, apart from EnableIO, which is read-only on a
// voice-processing unit. Either out pointer may be null.
OSStatus AudioUnitGetPropertyInfo(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement,
                                  UInt32* outDataSize, Boolean* outWritable) {
    if (!u) {
        return paramErr;
    }
    UInt32 size = 0;
    bool writable = true;
    switch (id) {
    case kAudioUnitProperty_StreamFormat:
        size = sizeof(AudioStreamBasicDescription);
        break;
    case kAudioUnitProperty_MaximumFramesPerSlice:
    case kAudioOutputUnitProperty_CurrentDevice:
        size = 4;
        break;
    case kAudioOutputUnitProperty_EnableIO:
        size = 4;
        writable = !u->voiceProcessing;
        break;
    case kAudioUnitProperty_SetRenderCallback:
    case kAudioOutputUnitProperty_SetInputCallback:
        size = sizeof(AURenderCallbackStruct);
        break;
    default:
        return kAudioUnitErr_InvalidProperty;
    }
    (void)scope;
    if (outDataSize) {
        *outDataSize = size;
    }
    if (outWritable) {
        *outWritable = writable;
    }
    return noErr;
}

OSStatus AudioUnitGetProperty(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* outData, UInt32* ioDataSize) {
    if (!u || !outData || !ioDataSize) {
        return paramErr;
    }
    // Copies a value out if the caller's buffer can hold it and then reports the real size. A
    // buffer that is too small gets an error, with neither the data nor the size touched; a larger
    // one is accepted.
    auto put = [&](const void* value, UInt32 size) {
        if (*ioDataSize < size) {
            return kAudioUnitErr_InvalidParameter;
        }
        std::memcpy(outData, value, size);
        *ioDataSize = size;
        return noErr;
    };
    switch (id) {
    case kAudioUnitProperty_StreamFormat: {
        AudioStreamBasicDescription f;
        // The first two cases return the client formats stored in the unit. The other two are
        // worked out from the device on each call, so they follow its present rate and channel
        // count, and show 0 for whatever cannot be read.
        if (scope == kAudioUnitScope_Input && element == 0) {
            f = u->outputFormat;
        } else if (scope == kAudioUnitScope_Output && element == 1) {
            f = u->inputFormat;
        } else if (scope == kAudioUnitScope_Output && element == 0) {
            f = interleavedFloat(deviceRate(u->outputDevice),
                                 deviceChannels(u->outputDevice, kAudioObjectPropertyScopeOutput));
        } else if (scope == kAudioUnitScope_Input && element == 1) {
            f = interleavedFloat(deviceRate(u->inputDevice),
                                 deviceChannels(u->inputDevice, kAudioObjectPropertyScopeInput));
        } else {
            return kAudioUnitErr_InvalidScope;
        }
        return put(&f, sizeof f);
    }
    case kAudioUnitProperty_MaximumFramesPerSlice:
        return put(&u->maxFrames, 4);
    case kAudioOutputUnitProperty_EnableIO: {
        const UInt32 v = (scope == kAudioUnitScope_Input && element == 1) ? u->enableInput : u->enableOutput;
        return put(&v, 4);
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
        // The HAL unit's two IDs are kept equal, so the output one answers for either element.
        const AudioObjectID d = (u->voiceProcessing && element == 1) ? u->inputDevice : u->outputDevice;
        return put(&d, 4);
    }
    case kAudioUnitProperty_SetRenderCallback:
        return put(&u->renderCallback, sizeof(AURenderCallbackStruct));
    case kAudioOutputUnitProperty_SetInputCallback:
        return put(&u->inputCallback, sizeof(AURenderCallbackStruct));
    default:
        return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioUnitInitialize(AudioUnit u) {
    if (!u) {
        return paramErr;
    }
    if (OSStatus s = faults().take(audiounitsim::UnitOperation::initialize)) {
        return s;
    }
    // A second initialise succeeds without allocating again or watching the rates twice.
    if (u->initialized) {
        return noErr;
    }
    if (u->enableOutput && u->outputDevice) {
        if (deviceChannels(u->outputDevice, kAudioObjectPropertyScopeOutput) == 0) {
            return kAudioUnitErr_FailedInitialization;
        }
        u->outputDeviceRate = deviceRate(u->outputDevice);
    }
    if (u->enableInput && u->inputDevice) {
        // An input device without input channels fails the HAL unit, but the voice-processing unit
        // gives up its input and carries on. A missing output side is not forgiven for either
        // kind.
        if (deviceChannels(u->inputDevice, kAudioObjectPropertyScopeInput) == 0) {
            if (!u->voiceProcessing) {
                return kAudioUnitErr_FailedInitialization;
            }
            u->inputDevice = 0; // a voice-processing unit without a microphone only plays
        } else {
            u->inputDeviceRate = deviceRate(u->inputDevice);
        }
    }
    // Reached with nothing to run when both sides are disabled or have no device, which counts as
    // an error and not as an empty success.
    if (!u->outputActive() && !u->inputActive()) {
        return kAudioUnitErr_NoConnection;
    }
    // The device rates are already stored in the unit at this point. The flag is set last, so each
    // failed return above leaves the unit uninitialised and its properties still writable.
    allocate(u);
    watchRates(u);
    u->initialized = true;
    return noErr;
}

// Also works on a running unit, since it stops it first. Afterwards the formats, devices and
// enabled sides can be changed again.
OSStatus AudioUnitUninitialize(AudioUnit u) {
    if (!u) {
        return paramErr;
    }
    stopUnit(u);
    destroyProcs(u);
    unwatchRates(u);
    u->initialized = false;
    return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit u) {
    if (!u) {
        return paramErr;
    }
    if (OSStatus s = faults().take(audiounitsim::UnitOperation::start)) {
        return s;
    }
    if (!u->initialized) {
        return kAudioUnitErr_Uninitialized;
    }
    if (u->running) {
        return noErr;
    }
    OSStatus status = noErr;
    // A proc left from an earlier start is kept, so stopping and starting again does not register
    // a second one.
    if (u->outputActive() && !u->outputProc) {
        status = AudioDeviceCreateIOProcID(u->outputDevice, ioProc, u, &u->outputProc);
    }
    // When both sides are active on the same device, the output proc alone is registered. Two
    // procs exist only for two different devices; with the output inactive, the input gets its own
    // proc even if the device IDs are equal.
    if (status == noErr && u->inputActive() && !(u->outputActive() && u->inputDevice == u->outputDevice) &&
        !u->inputProc) {
        status = AudioDeviceCreateIOProcID(u->inputDevice, ioProc, u, &u->inputProc);
    }
    // If the second proc could not be created, the first is removed too, so a failed start leaves
    // no half-registered pair.
    if (status != noErr) {
        destroyProcs(u);
        return status;
    }
    u->outputSampleTime = u->inputSampleTime = 0;
    // Set before the devices start because stopUnit returns early on a unit that is not running.
    // Were it set afterwards, a failure of the second device would leave the first one going.
    u->running = true;
    if (u->outputProc) {
        status = AudioDeviceStart(u->outputDevice, u->outputProc);
    }
    if (status == noErr && u->inputProc) {
        status = AudioDeviceStart(u->inputDevice, u->inputProc);
    }
    if (status != noErr) {
        stopUnit(u);
    }
    return status;
}

OSStatus AudioOutputUnitStop(AudioUnit u) {
    if (!u) {
        return paramErr;
    }
    return stopUnit(u);
}

OSStatus AudioUnitRender(AudioUnit u, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp*, UInt32 bus,
                         UInt32 frames, AudioBufferList* ioData) {
    if (!u || !ioData) {
        return paramErr;
    }
    if (OSStatus s = faults().take(audiounitsim::UnitOperation::render)) {
        return s;
    }
    if (bus != 1) {
        return kAudioUnitErr_InvalidElement;
    }
    // Captured frames are handed out only while the input callback is running; a call at any other
    // time is refused.
    if (!u->inInputCallback) {
        return kAudioUnitErr_CannotDoInCurrentContext;
    }
    // The client may ask for fewer frames than were captured, but not for more.
    if (frames > u->inputFrames) {
        return kAudioUnitErr_TooManyFramesToProcess;
    }
    const UInt32 channels = u->inputFormat.mChannelsPerFrame;
    const bool planar = u->inputFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    // Planar audio needs one buffer per channel and interleaved audio exactly one: for stereo, 2
    // or 1.
    if (ioData->mNumberBuffers != (planar ? channels : 1)) {
        return kAudioUnitErr_InvalidParameter;
    }
    if (planar) {
        for (UInt32 c = 0; c < channels; ++c) {
            auto& b = ioData->mBuffers[c];
            // A buffer without memory is given the captured plane itself, with no copy. One with
            // memory must have room for 4 bytes per frame: 512 frames need 2048 bytes.
            if (!b.mData) {
                b.mData = u->inputPlanes[c].data();
            } else if (b.mDataByteSize < frames * 4) {
                return kAudioUnitErr_TooManyFramesToProcess;
            } else {
                std::memcpy(b.mData, u->inputPlanes[c].data(), frames * 4);
            }
            b.mNumberChannels = 1;
            b.mDataByteSize = frames * 4;
        }
    } else {
        auto& b = ioData->mBuffers[0];
        float* dst = b.mData ? static_cast<float*>(b.mData) : u->inputInterleaved.data();
        if (b.mData && b.mDataByteSize < frames * 4 * channels) {
            return kAudioUnitErr_TooManyFramesToProcess;
        }
        // The capture is held as planes, so this layout is always woven together, into the
        // client's memory or the unit's own. In stereo, frame 3 of channel 1 lands at index 3 * 2
        // + 1 = 7.
        for (UInt32 i = 0; i < frames; ++i) {
            for (UInt32 c = 0; c < channels; ++c) {
                dst[i * channels + c] = u->inputPlanes[c][i];
            }
        }
        b.mData = dst;
        b.mNumberChannels = channels;
        b.mDataByteSize = frames * 4 * channels;
    }
    // Only the silence bit is cleared; the caller's other flags stay as they were.
    if (ioActionFlags) {
        *ioActionFlags &= ~kAudioUnitRenderAction_OutputIsSilence;
    }
    return noErr;
}

namespace audiounitsim {

std::vector<PropertyWrite> propertyWrites(AudioUnit unit) {
    ns::LockGuard lock(unit->logMutex);
    return unit->writes;
}

OSType subtype(AudioUnit unit) {
    return unit->subtype;
}

bool isRunning(AudioUnit unit) {
    return unit->running;
}

int liveInstances() {
    return gLiveInstances;
}

} // namespace audiounitsim
