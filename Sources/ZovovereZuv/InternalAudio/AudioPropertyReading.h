#pragma once
// Typed reads of one property, throwing CoreAudioError on failure.

#include "ZovovereZuv/CoreAudioError.h"

#include <CoreAudio/AudioHardware.h>

namespace audioProperty {

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

[[noreturn]] inline void fail(OSStatus status) {
    throw CoreAudioError::statusError(status);
}

// A fixed-size value (UInt32, Float64, ...).
template <typename T> T read(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    T value{};
    UInt32 size = sizeof value;
    if (OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value); status != noErr) {
        fail(status);
    }
    return value;
}

// A Core Foundation value: the property data is the reference itself. No value counts as a failed read.
template <typename Ref> Ref readRef(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    Ref value;
    UInt32 size = sizeof(CFTypeRef);
    if (OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value); status != noErr) {
        fail(status);
    }
    if (!value) {
        fail(kAudioHardwareUnspecifiedError);
    }
    return value;
}

} // namespace audioProperty
