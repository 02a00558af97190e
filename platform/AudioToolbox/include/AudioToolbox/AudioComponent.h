#pragma once
// Audio components: the registry of unit kinds and the instances made from them.

#include <CoreAudioTypes/CoreAudioTypes.h>

struct AudioComponentDescription {
    OSType componentType = 0;
    OSType componentSubType = 0;
    OSType componentManufacturer = 0;
    UInt32 componentFlags = 0;
    UInt32 componentFlagsMask = 0;
};

// Components are entries of a fixed registry; instances are handles that AudioComponentInstanceDispose ends.
struct OpaqueAudioComponent;
struct OpaqueAudioComponentInstance;
using AudioComponent = const OpaqueAudioComponent*;
using AudioComponentInstance = OpaqueAudioComponentInstance*;

constexpr OSType kAudioUnitType_Output = FourCC("auou");
constexpr OSType kAudioUnitSubType_HALOutput = FourCC("ahal");
constexpr OSType kAudioUnitSubType_VoiceProcessingIO = FourCC("vpio");
constexpr OSType kAudioUnitManufacturer_Apple = FourCC("appl");

// The next component after inComponent (null: from the start) that matches the description; a zero field
// matches anything. Null when there is none.
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc);
OSStatus AudioComponentGetDescription(AudioComponent inComponent, AudioComponentDescription* outDesc);
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);
