// libFuzzer target: any bytes as the simulated audio world's file. A world that loads must be usable: written
// back and read again unchanged, its devices listed and their IO run for a few cycles. A world that does not
// load must be refused with a std::runtime_error and leave the previous world exactly as it was.
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioWorld.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "audio world fault: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

halsim::AudioWorld& world() {
    return halsim::AudioWorld::shared();
}

// Reads every input sample and fills every output buffer, as a client would.
OSStatus touchBuffers(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                      AudioBufferList* out, const AudioTimeStamp*, void* sum) {
    for (UInt32 i = 0; in && i < in->mNumberBuffers; ++i) {
        const auto* samples = static_cast<const float*>(in->mBuffers[i].mData);
        for (UInt32 k = 0; samples && k < in->mBuffers[i].mDataByteSize / sizeof(float); ++k)
            *static_cast<double*>(sum) += samples[k];
    }
    for (UInt32 i = 0; out && i < out->mNumberBuffers; ++i) {
        if (out->mBuffers[i].mData)
            std::memset(out->mBuffers[i].mData, 0, out->mBuffers[i].mDataByteSize);
    }
    return noErr;
}

std::vector<AudioObjectID> devices() {
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr)
        fail("the device list has no size");
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID) + 1);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != noErr)
        fail("the device list cannot be read");
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

template <typename T>
void read(AudioObjectID id, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    T value{};
    UInt32 size = sizeof value;
    (void)AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &value);
}

// A list property: its size, then that many bytes (never a null buffer).
template <typename T>
void readList(AudioObjectID id, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(id, &address, 0, nullptr, &size) != noErr)
        return;
    std::vector<T> values(size / sizeof(T) + 1);
    size = UInt32(values.size() * sizeof(T));
    (void)AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, values.data());
}

// What a client asks of every device, in each scope.
void readProperties(AudioObjectID device) {
    for (AudioObjectPropertySelector selector : {kAudioObjectPropertyName, kAudioObjectPropertyManufacturer,
                                                 kAudioDevicePropertyDeviceUID, kAudioDevicePropertyModelUID})
        read<CFStringRef>(device, selector, kAudioObjectPropertyScopeGlobal);
    for (AudioObjectPropertyScope scope :
         {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
        for (AudioObjectPropertySelector selector :
             {kAudioDevicePropertyTransportType, kAudioDevicePropertyDeviceIsAlive, kAudioDevicePropertyBufferFrameSize,
              kAudioDevicePropertyDataSource})
            read<UInt32>(device, selector, scope);
        read<Float64>(device, kAudioDevicePropertyNominalSampleRate, scope);
        read<Float32>(device, kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, scope);
        readList<AudioValueRange>(device, kAudioDevicePropertyAvailableNominalSampleRates, scope);
        readList<UInt32>(device, kAudioDevicePropertyDataSources, scope);
        readList<AudioObjectID>(device, kAudioDevicePropertyStreams, scope);
        // An AudioBufferList of any length, in 8-byte words.
        readList<UInt64>(device, kAudioDevicePropertyStreamConfiguration, scope);
    }
}

void runEveryDevice() {
    world().useManualClock();
    for (AudioObjectID device : devices()) {
        readProperties(device);
        double sum = 0;
        AudioDeviceIOProcID proc = nullptr;
        if (AudioDeviceCreateIOProcID(device, touchBuffers, &sum, &proc) != noErr)
            continue;
        if (AudioDeviceStart(device, proc) == noErr) {
            world().runCycles(device, 2);
            AudioDeviceStop(device, proc);
        }
        AudioDeviceDestroyIOProcID(device, proc);
    }
    (void)world().inputDevices();
}

// A device's recording WAV is created when the world loads, and a WAV signal is opened then: a world naming
// files is not loaded here, so that no input can write or block on a file outside the scratch folder.
bool namesFiles(const nlohmann::json& j) {
    if (j.is_object()) {
        for (const auto& [key, value] : j.items()) {
            if (key == "wav" || key == "path" || namesFiles(value))
                return true;
        }
    } else if (j.is_array()) {
        for (const auto& value : j) {
            if (namesFiles(value))
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nothing from outside the input: no world file to write back to, no plug-in folder to scan.
    unsetenv("OVREL_SIM_AUDIO_WORLD");
    unsetenv("OVREL_SIM_AUDIO_PLUGINS");
    world().resetToBuiltInDefault();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && namesFiles(parsed))
        return 0;
    const std::string before = world().toJSON();
    try {
        world().resetFromJSON(text);
    } catch (const std::runtime_error&) {
        if (world().toJSON() != before)
            fail("a refused world changed the world");
        return 0;
    } catch (const std::exception& e) {
        fail("a malformed world escaped as another exception", e.what());
    }

    // What the process writes back must load again, to the same world.
    const std::string written = world().toJSON();
    try {
        world().resetFromJSON(written);
    } catch (const std::exception& e) {
        fail("the written-back world does not load", e.what());
    }
    if (world().toJSON() != written)
        fail("the written-back world loads as another world", written);

    runEveryDevice();
    world().resetToBuiltInDefault();
    world().flushNotifications();
    return 0;
}
