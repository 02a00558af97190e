#pragma once
// Mirrors the loopback device's output volume onto the real output device: while recording the loopback
// device is the default output, so the volume keys act on it, and the user should still hear the change.
// Created, armed and released on the main thread; the volume listener works on the Core Audio listener thread.

#include "ZovovereZuv/AudioResult.h"

#include <CoreAudio/AudioHardware.h>

#include <atomic>

class AudioDeviceVolumePassThru {
public:
    // Posted on the listener thread after the volume was copied to the output device.
    static constexpr const char* iaOutputVolumeChangeNotification = "IAOutputVolumeChange";

    AudioDeviceVolumePassThru(UInt32 srcAudioDevice, UInt32 dstAudioDevice)
        : srcAudioDevice(srcAudioDevice), dstAudioDevice(dstAudioDevice) {}
    ~AudioDeviceVolumePassThru();
    AudioDeviceVolumePassThru(const AudioDeviceVolumePassThru&) = delete;
    AudioDeviceVolumePassThru& operator=(const AudioDeviceVolumePassThru&) = delete;

    // Copies the output device's volume to the loopback device and follows the loopback device's volume from
    // then on. outputDevice is the instance's dstAudioDevice. An output device without a volume control: 0,
    // nothing mirrored.
    static OSStatus setupVolumePassThru(UInt32 passThruDevice, UInt32* outputDevice);

    // Stops following the loopback device's volume (also done on release). Waits for a call of the listener in
    // flight; none follows. Main thread.
    void removeVolumeListener();

    // The output device's volume; 1.0 when it has no volume control.
    AudioResult<Float32> getOutputDeviceVolume() const;

    const UInt32 srcAudioDevice;
    UInt32 dstAudioDevice;

private:
    std::atomic<bool> listenerRemoved{false};

    static OSStatus volumeListener(AudioObjectID device, UInt32 numberAddresses,
                                   const AudioObjectPropertyAddress* addresses, void* clientData);
};
