#pragma once
// Device look-ups over the hardware's object properties. Stateless; callable from any thread that may call
// the hardware (never the real-time IO threads).

#include "ZovovereZuv/AudioResult.h"
#include "ZovovereZuv/CoreAudioError.h"
#include "ZovovereZuv/ScopedAudioBufferList.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <vector>

inline constexpr AudioObjectPropertyAddress defaultOutputDeviceProperty{
    kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
inline constexpr AudioObjectPropertyAddress virtualMasterVolumeProperty{
    kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput,
    kAudioObjectPropertyElementMain};

class CoreAudioUtilities {
public:
    static constexpr AudioObjectPropertyAddress deviceInputStreamConfigurationPropAddr{
        kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};

    // The device carrying the UID. Throws CoreAudioError: the query's status, or '!dev' when no device has it.
    static AudioObjectID audioDevice(const CFStringRef& fromUID);
    static AudioResult<AudioObjectID> getAudioDevice(const CFStringRef& fromUID);

    // The device's input streams, one buffer per stream with that stream's channel count; null after a line
    // on standard output when the hardware refuses.
    static std::shared_ptr<ScopedAudioBufferList> inputStreamConfig(AudioObjectID forDevice);

    // The first device, in the system's order, made by "Apple Inc.", built in and with output streams.
    // Throws CoreAudioError: the failing query's status, or '!dev' when none qualifies.
    static AudioObjectID builtInAppleOutputDevice();
    static AudioResult<AudioObjectID> findBuiltInAppleOutputDevice();
};

// An array property of the object (master element). The element count is the reported size over the
// element size; the result holds what the read returned.
template <typename T>
AudioResult<std::vector<T>> getAudioObjectArray(AudioObjectID objectID, AudioObjectPropertySelector selector, T zeroElt,
                                                AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (OSStatus status = AudioObjectGetPropertyDataSize(objectID, &address, 0, nullptr, &size); status != noErr) {
        return AudioResult<std::vector<T>>::failure(status);
    }
    std::vector<T> values(size / sizeof(T), zeroElt);
    T none = zeroElt; // an empty list is still read, into a valid address
    UInt32 ioSize = static_cast<UInt32>(values.size() * sizeof(T));
    if (OSStatus status =
            AudioObjectGetPropertyData(objectID, &address, 0, nullptr, &ioSize, values.empty() ? &none : values.data());
        status != noErr) {
        return AudioResult<std::vector<T>>::failure(status);
    }
    values.resize(std::min<std::size_t>(values.size(), ioSize / sizeof(T)));
    return AudioResult<std::vector<T>>::success(std::move(values));
}

// Every device of the system. Throws CoreAudioError.
std::vector<AudioObjectID> audioDevices();
// Throws CoreAudioError.
AudioObjectID defaultOutputDevice();
AudioResult<AudioObjectID> getDefaultOutputDevice();
// The status of the write on the system object.
OSStatus setDefaultOutputDevice(AudioObjectID audioDevice);
