/*
 * Keeps two devices at one volume by copying it in both directions at different times. Setup first
 * writes the output device's volume to the pass-through device, then registers a listener that
 * copies later changes back and posts a notification. The listener gets the output device's id
 * through a pointer to the instance's dstAudioDevice, so the object must outlive the registration,
 * and the destructor removes it.
 */
#include "ZovovereZuv/AudioDeviceVolumePassThru.h"

#include "ZovovereZuv/CoreAudioUtilities.h"
#include "ZovovereZuv/InternalAudioDebugging.h"

#include <Foundation/NotificationCenter.h>

#include <string>

namespace {

OSStatus readVolume(AudioObjectID device, const AudioObjectPropertyAddress& address, Float32& volume) {
    UInt32 size = sizeof volume;
    return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &volume);
}

OSStatus writeVolume(AudioObjectID device, const AudioObjectPropertyAddress& address, Float32 volume) {
    return AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof volume, &volume);
}

} // namespace

AudioDeviceVolumePassThru::~AudioDeviceVolumePassThru() {
    InternalAudioDebugging::log("AudioDeviceVolumePassThru deinit");
    removeVolumeListener();
}

void AudioDeviceVolumePassThru::removeVolumeListener() {
    // The exchange lets only the first call go on, so the destructor does nothing more after an
    // explicit removal.
    if (listenerRemoved.exchange(true)) {
        return;
    }
    // Core Audio finds the listener by device, address, function and client data, so this pointer
    // must equal the outputDevice given to setup.
    const OSStatus status = AudioObjectRemovePropertyListener(srcAudioDevice, &virtualMasterVolumeProperty,
                                                              volumeListener, &dstAudioDevice);
    InternalAudioDebugging::log("AudioObjectRemovePropertyListener: " + std::to_string(status));
}

OSStatus AudioDeviceVolumePassThru::setupVolumePassThru(UInt32 passThruDevice, UInt32* outputDevice) {
    Float32 volume = 0;
    if (OSStatus status = readVolume(*outputDevice, virtualMasterVolumeProperty, volume); status != noErr) {
        return status == kAudioHardwareUnknownPropertyError ? noErr : status;
    }
    // Writing before registering starts both devices at the same level, and a failed write leaves
    // no listener behind.
    if (OSStatus status = writeVolume(passThruDevice, virtualMasterVolumeProperty, volume); status != noErr) {
        return status;
    }
    return AudioObjectAddPropertyListener(passThruDevice, &virtualMasterVolumeProperty, volumeListener, outputDevice);
}

AudioResult<Float32> AudioDeviceVolumePassThru::getOutputDeviceVolume() const {
    Float32 volume = 0;
    const OSStatus status = readVolume(dstAudioDevice, virtualMasterVolumeProperty, volume);
    if (status == kAudioHardwareUnknownPropertyError) {
        return AudioResult<Float32>::success(1.0f);
    }
    return status == noErr ? AudioResult<Float32>::success(volume) : AudioResult<Float32>::failure(status);
}

OSStatus AudioDeviceVolumePassThru::volumeListener(AudioObjectID device, UInt32 numberAddresses,
                                                   const AudioObjectPropertyAddress* addresses, void* clientData) {
    // A failed read or write ends the call without the notification, so observers hear of a change
    // only after it was written to the output device.
    if (numberAddresses == 0 || !addresses) {
        return noErr;
    }
    Float32 volume = 0;
    if (readVolume(device, addresses[0], volume) != noErr) {
        return noErr;
    }
    if (writeVolume(*static_cast<const UInt32*>(clientData), virtualMasterVolumeProperty, volume) != noErr) {
        return noErr;
    }
    ns::NotificationCenter::defaultCenter().post(iaOutputVolumeChangeNotification);
    return noErr;
}
