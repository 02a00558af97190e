#pragma once
// Small helpers shared by the play-through and recording units.

#include "ZovovereZuv/InternalAudioDebugging.h"

#include <AudioToolbox/AudioUnit.h>

#include <string>

// No audio component of the requested kind.
constexpr OSStatus kMissingAudioComponent = -66744;

template <typename T>
OSStatus setAudioUnitProperty(AudioUnit au, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const T& value) {
    return AudioUnitSetProperty(au, id, scope, element, &value, sizeof value);
}

// Stops, uninitialises and disposes a unit, logging each step's status, and clears the handle.
inline void stopAndDisposeAudioUnit(AudioUnit& audioUnit) {
    InternalAudioDebugging::log("AudioOutputUnitStop: " + std::to_string(AudioOutputUnitStop(audioUnit)));
    InternalAudioDebugging::log("AudioUnitUninitialize: " + std::to_string(AudioUnitUninitialize(audioUnit)));
    InternalAudioDebugging::log("AudioComponentInstanceDispose: " +
                                std::to_string(AudioComponentInstanceDispose(audioUnit)));
    audioUnit = nullptr;
}
