#pragma once
// Small helpers shared by the play-through and recording units.

#include <AudioToolbox/AudioUnit.h>

// No audio component of the requested kind.
constexpr OSStatus kMissingAudioComponent = -66744;

template <typename T>
OSStatus setAudioUnitProperty(AudioUnit au, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const T& value) {
    return AudioUnitSetProperty(au, id, scope, element, &value, sizeof value);
}
