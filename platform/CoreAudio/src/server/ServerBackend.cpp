// The backend's start-up (the world emptied to mirror the server, the driver's folder, the first
// connection) and the property writes that go to the server: the defaults and the volume.

#include "ServerBackendImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halsim::detail {

// Empties the world, settles the plug-in folder and then fills the world from the server. If the
// server cannot be reached, the object still exists, with no devices.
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
    // The first variable with a non-empty value decides; one that is set but empty counts as
    // unset. With the world file at /tmp/w.json and no explicit plug-in folder, the folder is
    // /tmp/w.json.plugins.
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

// Null stands for the simulated world. A server that was asked for but does not answer does not
// lead back to it: the caller then gets a backend without devices.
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

namespace {

// Under the world's lock: whether the world lets the property be written, with a value of this size.
OSStatus checkWrite(World& w, AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 size, const void* data) {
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
    return noErr;
}

// Whether the device may be the server's default output (or input).
OSStatus checkDefault(const Device* d, bool output) {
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
    return noErr;
}

// What a new default output does to the loopback device's hold on the default.
struct OutputMove {
    bool toLoopback = false;
    std::string replaced;      // the real output the loopback device takes the default from
    bool fromLoopback = false; // the default goes back from the loopback device
};

// Under the world's lock: the move from the current default output to `to`.
OutputMove outputMove(World& w, const Device& to) {
    OutputMove move;
    AudioObjectID current = 0;
    UInt32 currentSize = sizeof current;
    const AudioObjectPropertyAddress currentAddress{kAudioHardwarePropertyDefaultOutputDevice,
                                                    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    if (w.get(kAudioObjectSystemObject, currentAddress, 0, nullptr, &currentSize, &current) == noErr) {
        if (const Device* c = w.device(current)) {
            move.toLoopback = to.spec.loopback && !c->spec.loopback;
            move.fromLoopback = !to.spec.loopback && c->spec.loopback;
            move.replaced = c->spec.uid;
        }
    }
    return move;
}

} // namespace

OSStatus ServerBackend::set(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 size, const void* data) {
    if (id == kAudioObjectSystemObject && (a.mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
                                           a.mSelector == kAudioHardwarePropertyDefaultInputDevice)) {
        return impl_->setDefaultDevice(a.mSelector == kAudioHardwarePropertyDefaultOutputDevice, a, size, data);
    }
    if (a.mSelector == kAudioHardwareServiceDeviceProperty_VirtualMasterVolume) {
        return impl_->setDeviceVolume(id, a, size, data);
    }
    World& w = mirror();
    std::lock_guard lock(w.mutex);
    return w.set(id, a, size, data);
}

OSStatus ServerBackend::Impl::setDefaultDevice(bool output, const AudioObjectPropertyAddress& a, UInt32 size,
                                               const void* data) {
    World& w = mirror();
    AudioObjectID target = 0;
    std::string uid;
    OutputMove move;
    {
        std::lock_guard lock(w.mutex);
        if (OSStatus status = checkWrite(w, kAudioObjectSystemObject, a, size, data)) {
            return status;
        }
        std::memcpy(&target, data, 4);
        const Device* d = w.device(target);
        if (OSStatus status = checkDefault(d, output)) {
            return status;
        }
        uid = d->spec.uid;
        if (output) {
            move = outputMove(w, *d);
        }
    }
    if (!runSuccess(output ? pa_context_set_default_sink : pa_context_set_default_source, uid)) {
        return kAudioHardwareUnspecifiedError;
    }
    if (move.toLoopback) {
        rememberReplacedOutput(move.replaced);
    } else if (move.fromLoopback) {
        forgetReplacedOutput();
    }
    // The world follows at once; the server's own event then finds it current and notifies nobody twice.
    std::lock_guard lock(w.mutex);
    if (output) {
        defaultSink = uid;
    } else {
        defaultSource = uid;
    }
    return w.setDefault(output, target, true);
}

OSStatus ServerBackend::Impl::setDeviceVolume(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 size,
                                              const void* data) {
    World& w = mirror();
    std::string uid;
    UInt32 channels = 0;
    Float32 volume = 0;
    {
        std::lock_guard lock(w.mutex);
        if (OSStatus status = checkWrite(w, id, a, size, data)) {
            return status;
        }
        std::memcpy(&volume, data, 4);
        if (std::isnan(volume)) {
            return kAudioHardwareIllegalOperationError;
        }
        volume = std::clamp(volume, 0.0f, 1.0f);
        Device* d = w.device(id);
        uid = d->spec.uid;
        channels = d->outputChannels();
    }
    if (!sendVolume(uid, channels, volume)) {
        return kAudioHardwareUnspecifiedError;
    }
    // The world follows at once; the server's own event then finds it current and notifies nobody twice.
    std::lock_guard lock(w.mutex);
    if (Device* d = w.device(id)) {
        w.setVolume(*d, volume);
    }
    return noErr;
}

bool ServerBackend::Impl::sendVolume(const std::string& uid, UInt32 channels, Float32 volume) {
    if (!ready) {
        return false;
    }
    pa_cvolume v;
    pa_cvolume_set(&v, static_cast<unsigned>(std::clamp<UInt32>(channels, 1, PA_CHANNELS_MAX)),
                   static_cast<pa_volume_t>(std::lround(volume * PA_VOLUME_NORM)));
    pulse::Waiter waiter{loop};
    pa_threaded_mainloop_lock(loop);
    wait(pa_context_set_sink_volume_by_name(context, uid.c_str(), &v, pulse::successCallback, &waiter));
    pa_threaded_mainloop_unlock(loop);
    return waiter.success;
}

} // namespace halsim::detail
