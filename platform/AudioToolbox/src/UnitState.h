#pragma once
// What an output unit holds, and the steps the unit API (AudioUnit.cpp) and the IO path (UnitIO.cpp) share.

#include "Converter.h"

#include <AudioToolbox/AudioUnit.h>
#include <AudioToolbox/AudioUnitTesting.h>
#include <Foundation/Locks.h>

#include <atomic>
#include <vector>

struct OpaqueAudioComponent {
    AudioComponentDescription description;
};

namespace audiotoolbox::detail {

bool supportedClientFormat(const AudioStreamBasicDescription& f);
AudioStreamBasicDescription planarFloat(Float64 rate, UInt32 channels);
AudioStreamBasicDescription interleavedFloat(Float64 rate, UInt32 channels);
Float64 deviceRate(AudioObjectID device);
UInt32 deviceChannels(AudioObjectID device, AudioObjectPropertyScope scope);
AudioObjectID defaultDevice(bool output);

} // namespace audiotoolbox::detail

struct OpaqueAudioComponentInstance {
    using Converter = audiotoolbox::detail::Converter;

    OSType subtype = 0;
    bool voiceProcessing = false;

    ns::Lock logMutex;
    std::vector<audiounitsim::PropertyWrite> writes OVREL_GUARDED_BY(logMutex);

    UInt32 enableOutput = 1;
    UInt32 enableInput = 0;
    AudioObjectID outputDevice = 0;
    AudioObjectID inputDevice = 0;
    AudioStreamBasicDescription outputFormat = audiotoolbox::detail::planarFloat(44100, 2); // client side of element 0
    AudioStreamBasicDescription inputFormat = audiotoolbox::detail::planarFloat(44100, 2);  // client side of element 1
    AURenderCallbackStruct renderCallback;
    AURenderCallbackStruct inputCallback;
    UInt32 maxFrames = 4096;
    bool initialized = false;
    std::atomic<bool> running{false};

    // IO state, owned by the IO thread while running.
    AudioDeviceIOProcID outputProc = nullptr;
    AudioDeviceIOProcID inputProc = nullptr;
    Float64 outputDeviceRate = 0;
    Float64 inputDeviceRate = 0;
    // The devices' rates as their rate listener last read them; the IO procs retune the converters when
    // these differ from the rates above, as a real unit reconfigures when its device changes rate.
    std::atomic<Float64> outputDeviceRateNow{0};
    std::atomic<Float64> inputDeviceRateNow{0};
    // Devices with the rate listener on them.
    std::vector<AudioObjectID> rateWatched;
    Converter outputConverter;
    Converter inputConverter;
    std::vector<std::vector<float>> renderPlanes; // what the render callback fills
    std::vector<float> convertedOutput;           // a cycle's converted client frames, planar
    AudioBufferListPtr renderList;
    std::vector<std::vector<float>> inputPlanes; // converted input handed to AudioUnitRender
    std::vector<float> inputInterleaved;
    UInt32 inputFrames = 0; // valid frames in inputPlanes during the input callback
    bool inInputCallback = false;
    Float64 outputSampleTime = 0;
    Float64 inputSampleTime = 0;

    bool inputActive() const { return enableInput != 0 && inputDevice != 0; }
    bool outputActive() const { return enableOutput != 0 && outputDevice != 0; }
};

namespace audiotoolbox::detail {

// IO path (UnitIO.cpp).
void allocate(AudioUnit u);
// The rate listener on the unit's devices, so that the IO procs follow a rate change.
void watchRates(AudioUnit u);
void unwatchRates(AudioUnit u);
OSStatus ioProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* in,
                const AudioTimeStamp* inTime, AudioBufferList* out, const AudioTimeStamp* outTime, void* data);

} // namespace audiotoolbox::detail
