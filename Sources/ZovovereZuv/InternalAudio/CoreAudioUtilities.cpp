/*
 * Finds audio devices and reads or sets the system's default output through the hardware's object
 * properties. Look-up by UID, the search for the built-in output and the default output query have
 * two forms each: one throws CoreAudioError, the other runs the same code inside toAudioResult and
 * returns a result to test. valueOrThrow goes the opposite way for the lists that
 * getAudioObjectArray returns. inputStreamConfig stands apart: it prints a line and returns null.
 */
#include "ZovovereZuv/CoreAudioUtilities.h"

#include "ZovovereZuv/AudioPropertyReading.h"
#include "ZovovereZuv/PrintPlainLine.h"

#include <string>

namespace {

// Relies on fail() leaving by a throw: value() below is reached for a successful result alone. The
// value is moved out, so a list is not copied.
template <typename T> T valueOrThrow(AudioResult<T> result) {
    if (!result) {
        audioProperty::fail(result.status());
    }
    return std::move(result).value();
}

} // namespace

AudioObjectID CoreAudioUtilities::audioDevice(const CFStringRef& fromUID) {
    const auto address = audioProperty::address(kAudioHardwarePropertyTranslateUIDToDevice);
    // The UID travels as qualifier data, which means the address of a string reference rather than
    // the reference itself; hence the local copy.
    CFStringRef qualifier = fromUID;
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof device;
    if (OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof(CFTypeRef), &qualifier,
                                                     &size, &device);
        status != noErr) {
        audioProperty::fail(status);
    }
    // An unmatched UID is no error to the hardware: the call succeeds and yields
    // kAudioObjectUnknown, so it needs a check of its own.
    if (device == kAudioObjectUnknown) {
        audioProperty::fail(kAudioHardwareBadDeviceStatus);
    }
    return device;
}

AudioResult<AudioObjectID> CoreAudioUtilities::getAudioDevice(const CFStringRef& fromUID) {
    return toAudioResult([&] { return audioDevice(fromUID); });
}

std::shared_ptr<ScopedAudioBufferList> CoreAudioUtilities::inputStreamConfig(AudioObjectID forDevice) {
    const auto& address = deviceInputStreamConfigurationPropAddr;
    UInt32 size = 0;
    if (OSStatus status = AudioObjectGetPropertyDataSize(forDevice, &address, 0, nullptr, &size); status != noErr) {
        printPlainLine("StreamConfig AudioObjectGetPropertyDataSize " + std::to_string(forDevice) +
                       " fail: " + std::to_string(status));
        return nullptr;
    }
    // The list has a variable length, one AudioBuffer per stream, so its room comes from the size
    // just reported and not from sizeof(AudioBufferList).
    auto list = ScopedAudioBufferList::withByteSize(size);
    if (!list) {
        printPlainLine("StreamConfig AudioObjectGetPropertyData " + std::to_string(forDevice) +
                       " fail: " + std::to_string(memFullErr));
        return nullptr;
    }
    UInt32 ioSize = size;
    if (OSStatus status = AudioObjectGetPropertyData(forDevice, &address, 0, nullptr, &ioSize, list->audioBufferList());
        status != noErr) {
        printPlainLine("StreamConfig AudioObjectGetPropertyData " + std::to_string(forDevice) +
                       " fail: " + std::to_string(status));
        return nullptr;
    }
    return list;
}

AudioObjectID CoreAudioUtilities::builtInAppleOutputDevice() {
    for (AudioObjectID device : audioDevices()) {
        // A device that fails one of the three tests is skipped, but a query that fails throws and
        // ends the whole search with its status.
        const auto maker =
            audioProperty::readRef<CFStringRef>(device, audioProperty::address(kAudioObjectPropertyManufacturer));
        if (maker->string() != "Apple Inc.") {
            continue;
        }
        const auto transport =
            audioProperty::read<UInt32>(device, audioProperty::address(kAudioDevicePropertyTransportType));
        if (transport != kAudioDeviceTransportTypeBuiltIn) {
            continue;
        }
        // The output scope decides here: a built-in microphone can pass the two tests above, yet
        // has no streams in this scope.
        const auto streams = valueOrThrow(getAudioObjectArray<AudioStreamID>(
            device, kAudioDevicePropertyStreams, kAudioObjectUnknown, kAudioObjectPropertyScopeOutput));
        if (!streams.empty()) {
            return device;
        }
    }
    audioProperty::fail(kAudioHardwareBadDeviceStatus);
}

AudioResult<AudioObjectID> CoreAudioUtilities::findBuiltInAppleOutputDevice() {
    return toAudioResult([] { return builtInAppleOutputDevice(); });
}

std::vector<AudioObjectID> audioDevices() {
    return valueOrThrow(getAudioObjectArray<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                                           kAudioObjectUnknown, kAudioObjectPropertyScopeGlobal));
}

AudioObjectID defaultOutputDevice() {
    return audioProperty::read<AudioObjectID>(kAudioObjectSystemObject, defaultOutputDeviceProperty);
}

AudioResult<AudioObjectID> getDefaultOutputDevice() {
    return toAudioResult([] { return defaultOutputDevice(); });
}

OSStatus setDefaultOutputDevice(AudioObjectID audioDevice) {
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultOutputDeviceProperty, 0, nullptr,
                                      sizeof audioDevice, &audioDevice);
}
