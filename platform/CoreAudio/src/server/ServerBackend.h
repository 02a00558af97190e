#pragma once
// The hardware calls on a sound server (PulseAudio, or PipeWire's PulseAudio service) through libpulse.
// The world of the simulation stays the object model: it mirrors the server (its sinks are output devices,
// its sources other than sink monitors are input devices, the defaults are the server's), so property reads,
// listeners and aggregates behave exactly as in the simulation. Writes that the server owns (the defaults,
// the volume) go to the server, and the device IO runs on server streams instead of the simulated clock.

#include <CoreAudio/AudioHardware.h>

#include <memory>

namespace halsim::detail {

class ServerBackend {
public:
    // The backend OVREL_AUDIO_BACKEND names: null for "sim" or no variable (the simulated world).
    static ServerBackend* fromEnvironment();

    // Before a read of the device list: loads the loopback device when its driver has been installed.
    void willReadDevices();
    OSStatus set(AudioObjectID id, const AudioObjectPropertyAddress& address, UInt32 size, const void* data);

    OSStatus createProc(AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOBlock block,
                        AudioDeviceIOProcID* out);
    OSStatus destroyProc(AudioObjectID device, AudioDeviceIOProcID proc);
    OSStatus startProc(AudioObjectID device, AudioDeviceIOProcID proc);
    OSStatus stopProc(AudioObjectID device, AudioDeviceIOProcID proc);

    ServerBackend(const ServerBackend&) = delete;
    ServerBackend& operator=(const ServerBackend&) = delete;

    struct Impl;

private:
    ServerBackend();
    std::unique_ptr<Impl> impl_;
};

} // namespace halsim::detail
