// The backend's start-up (the world emptied to mirror the server, the driver's folder, the first
// connection) and the property writes that go to the server: the defaults and the volume.

#include "ServerBackendImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halsim::detail {

ServerBackend::ServerBackend() : impl_(std::make_unique<Impl>()) {
    {
        std::lock_guard lock(mirror().mutex);
        World& w = mirror();
        w.mirrorsServer = true;
        w.reset(R"({"devices": []})", "");
    }
    // Where the loopback driver's installer puts the bundle (install_ovrel_bgm.sh has the same order). The
    // environment is read once, at start-up.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    const char* plugins = std::getenv("OVREL_SIM_AUDIO_PLUGINS");
    const char* worldFile = std::getenv("OVREL_SIM_AUDIO_WORLD");
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (plugins && *plugins) {
        impl_->pluginFolder = plugins;
    } else if (worldFile && *worldFile) {
        impl_->pluginFolder = std::string(worldFile) + ".plugins";
    } else if (data && *data) {
        impl_->pluginFolder = std::string(data) + "/ovrel/audio-plugins";
    } else if (home && *home) {
        impl_->pluginFolder = std::string(home) + "/.local/share/ovrel/audio-plugins";
    }
    // NOLINTEND(concurrency-mt-unsafe)
    if (impl_->connect()) {
        impl_->sync();
    }
}

ServerBackend* ServerBackend::fromEnvironment() {
    const char* name = std::getenv("OVREL_AUDIO_BACKEND"); // NOLINT(concurrency-mt-unsafe)
    if (!name || !*name || std::strcmp(name, "sim") == 0) {
        return nullptr;
    }
    if (std::strcmp(name, "pulse") != 0) {
        std::fprintf(stderr, "audio: unknown OVREL_AUDIO_BACKEND=%s (pulse or sim); using the simulated world\n", name);
        return nullptr;
    }
    return new ServerBackend(); // lives for the whole process, as the world does
}

OSStatus ServerBackend::set(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 size, const void* data) {
    Impl& s = *impl_;
    World& w = mirror();
    const bool isDefault =
        id == kAudioObjectSystemObject && (a.mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
                                           a.mSelector == kAudioHardwarePropertyDefaultInputDevice);
    const bool isVolume = a.mSelector == kAudioHardwareServiceDeviceProperty_VirtualMasterVolume;
    if (!isDefault && !isVolume) {
        std::lock_guard lock(w.mutex);
        return w.set(id, a, size, data);
    }
    std::string uid;
    UInt32 channels = 0;
    Float32 volume = 0;
    const bool output = a.mSelector == kAudioHardwarePropertyDefaultOutputDevice;
    bool toLoopback = false;
    std::string replaced;      // the real output the loopback device takes the default from
    bool fromLoopback = false; // the default goes back from the loopback device
    {
        std::lock_guard lock(w.mutex);
        Boolean canSet = false;
        if (OSStatus status = w.settable(id, a, &canSet)) {
            return status;
        }
        if (!canSet) {
            return kAudioHardwareIllegalOperationError;
        }
        if (!data) {
            return paramErr;
        }
        if (size != 4) {
            return kAudioHardwareBadPropertySizeError;
        }
        if (isDefault) {
            AudioObjectID target = 0;
            std::memcpy(&target, data, 4);
            Device* d = w.device(target);
            if (!d) {
                return kAudioHardwareBadDeviceError;
            }
            if ((output ? d->outputChannels() : d->inputChannels()) == 0 || d->aggregate) {
                return kAudioHardwareIllegalOperationError;
            }
            if (output && d->spec.loopback && d->spec.enforceCanBeDefault && !d->spec.canBeDefault) {
                return kAudioHardwareIllegalOperationError; // the driver refuses until it is told it may
            }
            if (!output && d->spec.loopback) {
                return kAudioHardwareIllegalOperationError; // the server's defaults are sinks and real sources
            }
            uid = d->spec.uid;
            id = target;
            if (output) {
                AudioObjectID current = 0;
                UInt32 currentSize = sizeof current;
                const AudioObjectPropertyAddress currentAddress{kAudioHardwarePropertyDefaultOutputDevice,
                                                                kAudioObjectPropertyScopeGlobal,
                                                                kAudioObjectPropertyElementMain};
                if (w.get(kAudioObjectSystemObject, currentAddress, 0, nullptr, &currentSize, &current) == noErr) {
                    if (const Device* c = w.device(current)) {
                        toLoopback = d->spec.loopback && !c->spec.loopback;
                        fromLoopback = !d->spec.loopback && c->spec.loopback;
                        replaced = c->spec.uid;
                    }
                }
            }
        } else {
            std::memcpy(&volume, data, 4);
            if (std::isnan(volume)) {
                return kAudioHardwareIllegalOperationError;
            }
            volume = std::clamp(volume, 0.0f, 1.0f);
            Device* d = w.device(id);
            uid = d->spec.uid;
            channels = d->outputChannels();
        }
    }
    bool ok = false;
    if (isDefault) {
        ok = s.runSuccess(output ? pa_context_set_default_sink : pa_context_set_default_source, uid);
    } else if (s.ready) {
        pa_cvolume v;
        pa_cvolume_set(&v, static_cast<unsigned>(std::clamp<UInt32>(channels, 1, PA_CHANNELS_MAX)),
                       static_cast<pa_volume_t>(std::lround(volume * PA_VOLUME_NORM)));
        pulse::Waiter waiter{s.loop};
        pa_threaded_mainloop_lock(s.loop);
        s.wait(pa_context_set_sink_volume_by_name(s.context, uid.c_str(), &v, pulse::successCallback, &waiter));
        pa_threaded_mainloop_unlock(s.loop);
        ok = waiter.success;
    }
    if (!ok) {
        return kAudioHardwareUnspecifiedError;
    }
    if (toLoopback) {
        s.rememberReplacedOutput(replaced);
    } else if (fromLoopback) {
        s.forgetReplacedOutput();
    }
    // The world follows at once; the server's own event then finds it current and notifies nobody twice.
    std::lock_guard lock(w.mutex);
    if (isDefault) {
        if (output) {
            s.defaultSink = uid;
        } else {
            s.defaultSource = uid;
        }
        return w.setDefault(output, id, true);
    }
    if (Device* d = w.device(id)) {
        w.setVolume(*d, volume);
    }
    return noErr;
}

} // namespace halsim::detail
