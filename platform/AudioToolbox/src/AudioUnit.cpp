// The two output units. Each runs IO procs on its devices; converts between the device's streams
// (interleaved float per stream, at the device's rate) and the client's format (float, planar or
// interleaved, at the client's rate, linear interpolation when the two rates differ); and calls the
// client's render and input callbacks from the IO thread.

#include <AudioToolbox/AudioUnit.h>
#include <AudioToolbox/AudioUnitTesting.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

struct OpaqueAudioComponent {
    AudioComponentDescription description;
};

namespace {

const OpaqueAudioComponent kComponents[] = {
    {{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}},
    {{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO, kAudioUnitManufacturer_Apple, 0, 0}},
};

struct Faults {
    std::mutex mutex;
    std::vector<OSType> missing;
    struct Entry {
        audiounitsim::UnitOperation op;
        OSStatus status;
        AudioUnitPropertyID property;
    };
    std::vector<Entry> next;
    // How many entries `next` holds: AudioUnitRender runs on the IO thread for every slice and must not take
    // the mutex while no fault is armed, which is always outside tests.
    std::atomic<std::size_t> armed{0};

    OSStatus take(audiounitsim::UnitOperation op, AudioUnitPropertyID property = 0) {
        if (armed.load(std::memory_order_acquire) == 0) {
            return noErr;
        }
        std::lock_guard lock(mutex);
        for (auto it = next.begin(); it != next.end(); ++it) {
            if (it->op == op && (it->property == 0 || it->property == property)) {
                const OSStatus s = it->status;
                next.erase(it);
                armed.store(next.size(), std::memory_order_release);
                return s;
            }
        }
        return noErr;
    }
};

Faults& faults() {
    static Faults* f = new Faults();
    return *f;
}

std::atomic<int> gLiveInstances{0};

bool supportedClientFormat(const AudioStreamBasicDescription& f) {
    const bool planar = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) &&
           !(f.mFormatFlags & kAudioFormatFlagIsBigEndian) && f.mBitsPerChannel == 32 && f.mFramesPerPacket == 1 &&
           f.mChannelsPerFrame >= 1 && f.mChannelsPerFrame <= 64 && f.mSampleRate > 0 &&
           f.mBytesPerFrame == (planar ? 4 : 4 * f.mChannelsPerFrame) && f.mBytesPerPacket == f.mBytesPerFrame;
}

AudioStreamBasicDescription planarFloat(Float64 rate, UInt32 channels) {
    return AudioStreamBasicDescription{rate,
                                       kAudioFormatLinearPCM,
                                       kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved,
                                       4,
                                       1,
                                       4,
                                       channels,
                                       32,
                                       0};
}

AudioStreamBasicDescription interleavedFloat(Float64 rate, UInt32 channels) {
    return AudioStreamBasicDescription{
        rate, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4 * channels, 1, 4 * channels, channels, 32,
        0};
}

UInt32 deviceU32(AudioObjectID device, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 v = 0;
    UInt32 size = 4;
    return AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &v) == noErr ? v : 0;
}

Float64 deviceRate(AudioObjectID device) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    Float64 v = 0;
    UInt32 size = 8;
    return AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &v) == noErr ? v : 0;
}

UInt32 deviceChannels(AudioObjectID device, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration, scope, 0};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != noErr || size == 0) {
        return 0;
    }
    std::vector<unsigned char> bytes(size);
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, bytes.data()) != noErr) {
        return 0;
    }
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
    UInt32 channels = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        channels += list->mBuffers[i].mNumberChannels;
    }
    return channels;
}

AudioObjectID defaultDevice(bool output) {
    return deviceU32(kAudioObjectSystemObject,
                     output ? kAudioHardwarePropertyDefaultOutputDevice : kAudioHardwarePropertyDefaultInputDevice);
}

// A planar FIFO with linear interpolation between two rates: frames go in at `in` rate and come out at `out`.
class Converter {
public:
    void configure(UInt32 channels, double inRate, double outRate, UInt32 capacity) {
        channels_ = channels;
        step_ = inRate / outRate;
        fifo_.assign(channels, std::vector<float>(capacity, 0.0f));
        count_ = 0;
        pos_ = 0;
    }
    // The device changed its rate: convert at the new ratio from here on. No allocation (IO thread).
    void retune(double inRate, double outRate) {
        step_ = inRate / outRate;
        pos_ = 0;
    }
    bool passthrough() const { return step_ == 1.0; }
    UInt32 count() const { return count_; }
    UInt32 space() const { return fifo_.empty() ? 0 : static_cast<UInt32>(fifo_[0].size()) - count_; }
    float* tail(UInt32 channel) { return fifo_[channel].data() + count_; }
    void commit(UInt32 frames) { count_ += frames; }
    // Input frames needed before `frames` output frames can be produced.
    UInt32 needed(UInt32 frames) const {
        if (passthrough()) {
            return frames > count_ ? frames - count_ : 0;
        }
        const auto last = static_cast<UInt32>(std::floor(pos_ + (frames - 1) * step_));
        return last + 2 > count_ ? last + 2 - count_ : 0;
    }
    // Output frames available now.
    UInt32 available() const {
        if (passthrough()) {
            return count_;
        }
        if (count_ < 2) {
            return 0;
        }
        return static_cast<UInt32>(std::floor((count_ - 1 - pos_) / step_ - 1e-9)) + 1;
    }
    void produce(UInt32 frames, float* const* out) {
        for (UInt32 k = 0; k < frames; ++k) {
            const double p = pos_ + k * step_;
            const auto i = static_cast<UInt32>(p);
            const float t = static_cast<float>(p - i);
            for (UInt32 c = 0; c < channels_; ++c) {
                out[c][k] = t == 0.0f ? fifo_[c][i] : fifo_[c][i] * (1.0f - t) + fifo_[c][i + 1] * t;
            }
        }
        pos_ += frames * step_;
        const auto consumed = std::min<UInt32>(static_cast<UInt32>(pos_), count_);
        pos_ -= consumed;
        for (auto& ch : fifo_) {
            std::memmove(ch.data(), ch.data() + consumed, (count_ - consumed) * sizeof(float));
        }
        count_ -= consumed;
    }

private:
    UInt32 channels_ = 0;
    double step_ = 1.0;
    double pos_ = 0;
    UInt32 count_ = 0;
    std::vector<std::vector<float>> fifo_;
};

} // namespace

struct OpaqueAudioComponentInstance {
    OSType subtype = 0;
    bool voiceProcessing = false;

    std::mutex logMutex;
    std::vector<audiounitsim::PropertyWrite> writes;

    UInt32 enableOutput = 1;
    UInt32 enableInput = 0;
    AudioObjectID outputDevice = 0;
    AudioObjectID inputDevice = 0;
    AudioStreamBasicDescription outputFormat = planarFloat(44100, 2); // client side of element 0
    AudioStreamBasicDescription inputFormat = planarFloat(44100, 2);  // client side of element 1
    AURenderCallbackStruct renderCallback;
    AURenderCallbackStruct inputCallback;
    UInt32 maxFrames = 4096;
    bool initialized = false;
    std::atomic<bool> running{false};

    // IO state, owned by the IO thread while running.
    AudioDeviceIOProcID outputProc = nullptr;
    AudioDeviceIOProcID inputProc = nullptr;
    Float64 outputDeviceRate = 0;
    Float64 inputDeviceRate = 0;
    // The devices' rates as their rate listener last read them; the IO procs retune the converters when
    // these differ from the rates above, as a real unit reconfigures when its device changes rate.
    std::atomic<Float64> outputDeviceRateNow{0};
    std::atomic<Float64> inputDeviceRateNow{0};
    // Devices with the rate listener on them.
    std::vector<AudioObjectID> rateWatched;
    Converter outputConverter;
    Converter inputConverter;
    std::vector<std::vector<float>> renderPlanes; // what the render callback fills
    std::vector<float> convertedOutput;           // a cycle's converted client frames, planar
    AudioBufferListPtr renderList;
    std::vector<std::vector<float>> inputPlanes; // converted input handed to AudioUnitRender
    std::vector<float> inputInterleaved;
    UInt32 inputFrames = 0; // valid frames in inputPlanes during the input callback
    bool inInputCallback = false;
    Float64 outputSampleTime = 0;
    Float64 inputSampleTime = 0;

    bool inputActive() const { return enableInput != 0 && inputDevice != 0; }
    bool outputActive() const { return enableOutput != 0 && outputDevice != 0; }
};

namespace {

constexpr AudioObjectPropertyAddress kRateAddress{kAudioDevicePropertyNominalSampleRate,
                                                  kAudioObjectPropertyScopeGlobal, 0};

// Listener thread: only reads the new rate and hands it to the IO procs.
OSStatus rateListener(AudioObjectID device, UInt32, const AudioObjectPropertyAddress*, void* data) {
    auto* u = static_cast<AudioUnit>(data);
    const Float64 rate = deviceRate(device);
    if (rate <= 0) {
        return noErr;
    }
    if (device == u->outputDevice) {
        u->outputDeviceRateNow.store(rate, std::memory_order_relaxed);
    }
    if (device == u->inputDevice) {
        u->inputDeviceRateNow.store(rate, std::memory_order_relaxed);
    }
    return noErr;
}

void watchRates(AudioUnit u) {
    for (AudioObjectID device : {u->outputActive() ? u->outputDevice : 0, u->inputActive() ? u->inputDevice : 0}) {
        if (device != 0 && std::find(u->rateWatched.begin(), u->rateWatched.end(), device) == u->rateWatched.end() &&
            AudioObjectAddPropertyListener(device, &kRateAddress, rateListener, u) == noErr) {
            u->rateWatched.push_back(device);
        }
    }
    // Read after the listener is on, so that no change falls in between.
    u->outputDeviceRateNow.store(u->outputActive() ? deviceRate(u->outputDevice) : 0, std::memory_order_relaxed);
    u->inputDeviceRateNow.store(u->inputActive() ? deviceRate(u->inputDevice) : 0, std::memory_order_relaxed);
}

// Waits for a listener call in flight; none follows.
void unwatchRates(AudioUnit u) {
    for (AudioObjectID device : u->rateWatched) {
        AudioObjectRemovePropertyListener(device, &kRateAddress, rateListener, u);
    }
    u->rateWatched.clear();
}

void followRateChanges(AudioUnit u, AudioObjectID device) {
    if (device == u->outputDevice) {
        const Float64 rate = u->outputDeviceRateNow.load(std::memory_order_relaxed);
        if (rate > 0 && rate != u->outputDeviceRate) {
            u->outputDeviceRate = rate;
            u->outputConverter.retune(u->outputFormat.mSampleRate, rate);
        }
    }
    if (device == u->inputDevice) {
        const Float64 rate = u->inputDeviceRateNow.load(std::memory_order_relaxed);
        if (rate > 0 && rate != u->inputDeviceRate) {
            u->inputDeviceRate = rate;
            u->inputConverter.retune(rate, u->inputFormat.mSampleRate);
        }
    }
}

OSStatus ioProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* in,
                const AudioTimeStamp* inTime, AudioBufferList* out, const AudioTimeStamp* outTime, void* data);

void allocate(AudioUnit u) {
    const UInt32 capacity = u->maxFrames * 2 + 64;
    const UInt32 outChannels = u->outputFormat.mChannelsPerFrame;
    u->renderPlanes.assign(outChannels, std::vector<float>(capacity, 0.0f));
    const bool planarOut = u->outputFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    u->renderList = makeAudioBufferList(planarOut ? outChannels : 1);
    if (!planarOut) {
        u->renderPlanes.assign(1, std::vector<float>(capacity * outChannels, 0.0f));
    }
    u->convertedOutput.assign(static_cast<std::size_t>(capacity) * outChannels, 0.0f);
    u->outputConverter.configure(outChannels, u->outputFormat.mSampleRate,
                                 u->outputDeviceRate ? u->outputDeviceRate : 1, capacity);
    const UInt32 inChannels = u->inputFormat.mChannelsPerFrame;
    u->inputPlanes.assign(inChannels, std::vector<float>(capacity, 0.0f));
    u->inputInterleaved.assign(static_cast<std::size_t>(capacity) * inChannels, 0.0f);
    u->inputConverter.configure(inChannels, u->inputDeviceRate ? u->inputDeviceRate : 1, u->inputFormat.mSampleRate,
                                capacity);
}

// Pulls `frames` client frames from the render callback into the converter's FIFO.
void pullClient(AudioUnit u, UInt32 frames, const AudioTimeStamp* outTime) {
    const UInt32 channels = u->outputFormat.mChannelsPerFrame;
    const bool planar = u->outputFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    while (frames > 0) {
        const UInt32 n = std::min({frames, u->maxFrames, u->outputConverter.space()});
        if (n == 0) {
            return;
        }
        AudioBufferList* list = u->renderList.get();
        if (planar) {
            for (UInt32 c = 0; c < channels; ++c) {
                list->mBuffers[c] = AudioBuffer{1, n * 4, u->renderPlanes[c].data()};
                std::fill_n(u->renderPlanes[c].data(), n, 0.0f);
            }
        } else {
            list->mBuffers[0] = AudioBuffer{channels, n * 4 * channels, u->renderPlanes[0].data()};
            std::fill_n(u->renderPlanes[0].data(), n * channels, 0.0f);
        }
        AudioTimeStamp stamp{};
        stamp.mSampleTime = u->outputSampleTime;
        stamp.mHostTime = outTime->mHostTime;
        stamp.mRateScalar = 1.0;
        stamp.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
        AudioUnitRenderActionFlags flags = 0;
        OSStatus status = noErr;
        if (u->renderCallback.inputProc) {
            status = u->renderCallback.inputProc(u->renderCallback.inputProcRefCon, &flags, &stamp, 0, n, list);
        }
        const bool silent = status != noErr || !u->renderCallback.inputProc;
        for (UInt32 c = 0; c < channels; ++c) {
            float* dst = u->outputConverter.tail(c);
            for (UInt32 i = 0; i < n; ++i) {
                dst[i] = silent ? 0.0f : (planar ? u->renderPlanes[c][i] : u->renderPlanes[0][i * channels + c]);
            }
        }
        u->outputConverter.commit(n);
        u->outputSampleTime += n;
        frames -= n;
    }
}

void renderOutput(AudioUnit u, AudioBufferList* out, const AudioTimeStamp* outTime) {
    if (out->mNumberBuffers == 0) {
        return;
    }
    const UInt32 frames = out->mBuffers[0].mDataByteSize / 4 / std::max<UInt32>(out->mBuffers[0].mNumberChannels, 1);
    const UInt32 channels = u->outputFormat.mChannelsPerFrame;
    float* planes[64];
    UInt32 done = 0;
    while (done < frames) {
        const UInt32 chunk = std::min(frames - done, u->maxFrames);
        pullClient(u, u->outputConverter.needed(chunk), outTime);
        const UInt32 n = std::min(chunk, u->outputConverter.available());
        if (n == 0) {
            break;
        }
        for (UInt32 c = 0; c < channels; ++c) {
            planes[c] = u->convertedOutput.data() + static_cast<std::size_t>(c) * n;
        }
        u->outputConverter.produce(n, planes);
        UInt32 deviceChannel = 0;
        for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
            auto& buffer = out->mBuffers[b];
            auto* samples = static_cast<float*>(buffer.mData);
            for (UInt32 i = 0; i < n; ++i) {
                for (UInt32 c = 0; c < buffer.mNumberChannels; ++c) {
                    const UInt32 source = deviceChannel + c;
                    samples[(done + i) * buffer.mNumberChannels + c] = source < channels ? planes[source][i] : 0.0f;
                }
            }
            deviceChannel += buffer.mNumberChannels;
        }
        done += n;
    }
}

void captureInput(AudioUnit u, const AudioBufferList* in, const AudioTimeStamp* inTime) {
    if (in->mNumberBuffers == 0) {
        return;
    }
    const UInt32 channels = u->inputFormat.mChannelsPerFrame;
    const UInt32 frames = in->mBuffers[0].mDataByteSize / 4 / std::max<UInt32>(in->mBuffers[0].mNumberChannels, 1);
    UInt32 done = 0;
    while (done < frames) {
        const UInt32 n = std::min(frames - done, u->inputConverter.space());
        if (n == 0) {
            break;
        }
        for (UInt32 c = 0; c < channels; ++c) {
            float* dst = u->inputConverter.tail(c);
            // Client channel c is the device's channel c, counted over all input streams.
            UInt32 first = 0;
            const AudioBuffer* source = nullptr;
            for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
                if (c < first + in->mBuffers[b].mNumberChannels) {
                    source = &in->mBuffers[b];
                    break;
                }
                first += in->mBuffers[b].mNumberChannels;
            }
            for (UInt32 i = 0; i < n; ++i) {
                dst[i] =
                    source
                        ? static_cast<const float*>(source->mData)[(done + i) * source->mNumberChannels + (c - first)]
                        : 0.0f;
            }
        }
        u->inputConverter.commit(n);
        done += n;
        // Hand over what can be converted, in slices the client accepts.
        for (;;) {
            const UInt32 ready = std::min(u->inputConverter.available(), u->maxFrames);
            if (ready == 0) {
                break;
            }
            float* planes[64];
            for (UInt32 c = 0; c < channels; ++c) {
                planes[c] = u->inputPlanes[c].data();
            }
            u->inputConverter.produce(ready, planes);
            u->inputFrames = ready;
            AudioTimeStamp stamp{};
            stamp.mSampleTime = u->inputSampleTime;
            stamp.mHostTime = inTime->mHostTime;
            stamp.mRateScalar = 1.0;
            stamp.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
            if (u->inputCallback.inputProc) {
                AudioUnitRenderActionFlags flags = 0;
                u->inInputCallback = true;
                u->inputCallback.inputProc(u->inputCallback.inputProcRefCon, &flags, &stamp, 1, ready, nullptr);
                u->inInputCallback = false;
            }
            u->inputSampleTime += ready;
            u->inputFrames = 0;
            if (u->inputConverter.passthrough()) {
                break;
            }
        }
    }
}

OSStatus ioProc(AudioObjectID device, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                AudioBufferList* out, const AudioTimeStamp* outTime, void* data) {
    auto* u = static_cast<AudioUnit>(data);
    if (!u->running) {
        return noErr;
    }
    followRateChanges(u, device);
    if (u->inputActive() && device == u->inputDevice) {
        captureInput(u, in, inTime);
    }
    if (u->outputActive() && device == u->outputDevice) {
        renderOutput(u, out, outTime);
    }
    return noErr;
}

void logWrite(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, OSStatus status,
              const void* data, UInt32 size) {
    UInt32 value = 0;
    if ((id == kAudioOutputUnitProperty_CurrentDevice || id == kAudioOutputUnitProperty_EnableIO) && data &&
        size >= 4) {
        std::memcpy(&value, data, 4);
    }
    std::lock_guard lock(u->logMutex);
    u->writes.push_back({id, scope, element, status, value});
}

OSStatus stopUnit(AudioUnit u) {
    if (!u->running) {
        return noErr;
    }
    // Each stop returns once its proc is not running (or at once on the IO thread itself).
    if (u->outputProc) {
        AudioDeviceStop(u->outputDevice, u->outputProc);
    }
    if (u->inputProc) {
        AudioDeviceStop(u->inputDevice, u->inputProc);
    }
    u->running = false;
    return noErr;
}

void destroyProcs(AudioUnit u) {
    if (u->outputProc) {
        AudioDeviceDestroyIOProcID(u->outputDevice, u->outputProc);
        u->outputProc = nullptr;
    }
    if (u->inputProc) {
        AudioDeviceDestroyIOProcID(u->inputDevice, u->inputProc);
        u->inputProc = nullptr;
    }
}

} // namespace

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* d) {
    if (!d) {
        return nullptr;
    }
    const auto* begin = std::begin(kComponents);
    const auto* it = inComponent ? inComponent + 1 : begin;
    std::lock_guard lock(faults().mutex);
    for (; it < std::end(kComponents); ++it) {
        const auto& c = it->description;
        const bool matches = (!d->componentType || d->componentType == c.componentType) &&
                             (!d->componentSubType || d->componentSubType == c.componentSubType) &&
                             (!d->componentManufacturer || d->componentManufacturer == c.componentManufacturer);
        const auto& missing = faults().missing;
        if (matches && std::find(missing.begin(), missing.end(), c.componentSubType) == missing.end()) {
            return it;
        }
    }
    return nullptr;
}

OSStatus AudioComponentGetDescription(AudioComponent inComponent, AudioComponentDescription* outDesc) {
    if (!inComponent || !outDesc) {
        return paramErr;
    }
    *outDesc = inComponent->description;
    return noErr;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
    if (!inComponent || !outInstance) {
        return paramErr;
    }
    if (OSStatus s = faults().take(audiounitsim::UnitOperation::instanceNew)) {
        return s;
    }
    auto* u = new OpaqueAudioComponentInstance();
    u->subtype = inComponent->description.componentSubType;
    u->voiceProcessing = u->subtype == kAudioUnitSubType_VoiceProcessingIO;
    u->outputDevice = defaultDevice(true);
    if (u->voiceProcessing) {
        u->enableInput = 1;
        u->inputDevice = defaultDevice(false);
    } else {
        u->inputDevice = u->outputDevice; // one device for both sides until the client picks one
    }
    ++gLiveInstances;
    *outInstance = u;
    return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance u) {
    if (!u) {
        return paramErr;
    }
    stopUnit(u);
    destroyProcs(u);
    unwatchRates(u);
    delete u;
    --gLiveInstances;
    return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, UInt32 size) {
    if (!u) {
        return paramErr;
    }
    auto result = [&](OSStatus status) {
        logWrite(u, id, scope, element, status, data, size);
        return status;
    };
    if (OSStatus s = faults().take(audiounitsim::UnitOperation::setProperty, id)) {
        return result(s);
    }
    if (!data) {
        return result(paramErr);
    }
    if (element > 1) {
        return result(kAudioUnitErr_InvalidElement);
    }
    switch (id) {
    case kAudioUnitProperty_StreamFormat: {
        if (size != sizeof(AudioStreamBasicDescription)) {
            return result(kAudioUnitErr_InvalidParameter);
        }
        const bool clientOutput = scope == kAudioUnitScope_Input && element == 0;
        const bool clientInput = scope == kAudioUnitScope_Output && element == 1;
        if (!clientOutput && !clientInput) {
            return result(scope == kAudioUnitScope_Global ? kAudioUnitErr_InvalidScope
                                                          : kAudioUnitErr_PropertyNotWritable); // the device side
        }
        if (u->initialized) {
            return result(kAudioUnitErr_Initialized);
        }
        AudioStreamBasicDescription f;
        std::memcpy(&f, data, sizeof f);
        if (!supportedClientFormat(f)) {
            return result(kAudioUnitErr_FormatNotSupported);
        }
        (clientOutput ? u->outputFormat : u->inputFormat) = f;
        return result(noErr);
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
        if (size != 4) {
            return result(kAudioUnitErr_InvalidParameter);
        }
        if (u->initialized) {
            return result(kAudioUnitErr_Initialized);
        }
        UInt32 v = 0;
        std::memcpy(&v, data, 4);
        if (v == 0 || v > 16384) {
            return result(kAudioUnitErr_InvalidPropertyValue);
        }
        u->maxFrames = v;
        return result(noErr);
    }
    case kAudioUnitProperty_SetRenderCallback:
    case kAudioOutputUnitProperty_SetInputCallback: {
        if (size != sizeof(AURenderCallbackStruct)) {
            return result(kAudioUnitErr_InvalidParameter);
        }
        if (u->running) {
            return result(kAudioUnitErr_CannotDoInCurrentContext);
        }
        AURenderCallbackStruct cb;
        std::memcpy(&cb, data, sizeof cb);
        (id == kAudioUnitProperty_SetRenderCallback ? u->renderCallback : u->inputCallback) = cb;
        return result(noErr);
    }
    case kAudioOutputUnitProperty_EnableIO: {
        if (size != 4) {
            return result(kAudioUnitErr_InvalidParameter);
        }
        if (u->voiceProcessing) {
            return result(kAudioUnitErr_PropertyNotWritable); // both sides always run
        }
        const bool input = scope == kAudioUnitScope_Input && element == 1;
        const bool output = scope == kAudioUnitScope_Output && element == 0;
        if (!input && !output) {
            return result(kAudioUnitErr_InvalidScope);
        }
        if (u->initialized) {
            return result(kAudioUnitErr_Initialized);
        }
        UInt32 v = 0;
        std::memcpy(&v, data, 4);
        (input ? u->enableInput : u->enableOutput) = v ? 1 : 0;
        return result(noErr);
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
        if (size != sizeof(AudioObjectID)) {
            return result(kAudioUnitErr_InvalidParameter);
        }
        if (scope != kAudioUnitScope_Global) {
            return result(kAudioUnitErr_InvalidScope);
        }
        if (u->initialized) {
            return result(kAudioUnitErr_Initialized);
        }
        AudioObjectID device = 0;
        std::memcpy(&device, data, 4);
        const AudioObjectPropertyAddress alive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0};
        if (!AudioObjectHasProperty(device, &alive)) {
            return result(kAudioUnitErr_InvalidPropertyValue);
        }
        if (u->voiceProcessing) {
            (element == 1 ? u->inputDevice : u->outputDevice) = device;
        } else {
            u->outputDevice = u->inputDevice = device;
        }
        return result(noErr);
    }
    default:
        return result(kAudioUnitErr_InvalidProperty);
    }
}

OSStatus AudioUnitGetPropertyInfo(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement,
                                  UInt32* outDataSize, Boolean* outWritable) {
    if (!u) {
        return paramErr;
    }
    UInt32 size = 0;
    bool writable = true;
    switch (id) {
    case kAudioUnitProperty_StreamFormat:
        size = sizeof(AudioStreamBasicDescription);
        break;
    case kAudioUnitProperty_MaximumFramesPerSlice:
    case kAudioOutputUnitProperty_CurrentDevice:
        size = 4;
        break;
    case kAudioOutputUnitProperty_EnableIO:
        size = 4;
        writable = !u->voiceProcessing;
        break;
    case kAudioUnitProperty_SetRenderCallback:
    case kAudioOutputUnitProperty_SetInputCallback:
        size = sizeof(AURenderCallbackStruct);
        break;
    default:
        return kAudioUnitErr_InvalidProperty;
    }
    (void)scope;
    if (outDataSize) {
        *outDataSize = size;
    }
    if (outWritable) {
        *outWritable = writable;
    }
    return noErr;
}

OSStatus AudioUnitGetProperty(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* outData, UInt32* ioDataSize) {
    if (!u || !outData || !ioDataSize) {
        return paramErr;
    }
    auto put = [&](const void* value, UInt32 size) {
        if (*ioDataSize < size) {
            return kAudioUnitErr_InvalidParameter;
        }
        std::memcpy(outData, value, size);
        *ioDataSize = size;
        return noErr;
    };
    switch (id) {
    case kAudioUnitProperty_StreamFormat: {
        AudioStreamBasicDescription f;
        if (scope == kAudioUnitScope_Input && element == 0) {
            f = u->outputFormat;
        } else if (scope == kAudioUnitScope_Output && element == 1) {
            f = u->inputFormat;
        } else if (scope == kAudioUnitScope_Output && element == 0) {
            f = interleavedFloat(deviceRate(u->outputDevice),
                                 deviceChannels(u->outputDevice, kAudioObjectPropertyScopeOutput));
        } else if (scope == kAudioUnitScope_Input && element == 1) {
            f = interleavedFloat(deviceRate(u->inputDevice),
                                 deviceChannels(u->inputDevice, kAudioObjectPropertyScopeInput));
        } else {
            return kAudioUnitErr_InvalidScope;
        }
        return put(&f, sizeof f);
    }
    case kAudioUnitProperty_MaximumFramesPerSlice:
        return put(&u->maxFrames, 4);
    case kAudioOutputUnitProperty_EnableIO: {
        const UInt32 v = (scope == kAudioUnitScope_Input && element == 1) ? u->enableInput : u->enableOutput;
        return put(&v, 4);
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
        const AudioObjectID d = (u->voiceProcessing && element == 1) ? u->inputDevice : u->outputDevice;
        return put(&d, 4);
    }
    case kAudioUnitProperty_SetRenderCallback:
        return put(&u->renderCallback, sizeof(AURenderCallbackStruct));
    case kAudioOutputUnitProperty_SetInputCallback:
        return put(&u->inputCallback, sizeof(AURenderCallbackStruct));
    default:
        return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioUnitInitialize(AudioUnit u) {
    if (!u) {
        return paramErr;
    }
    if (OSStatus s = faults().take(audiounitsim::UnitOperation::initialize)) {
        return s;
    }
    if (u->initialized) {
        return noErr;
    }
    if (u->enableOutput && u->outputDevice) {
        if (deviceChannels(u->outputDevice, kAudioObjectPropertyScopeOutput) == 0) {
            return kAudioUnitErr_FailedInitialization;
        }
        u->outputDeviceRate = deviceRate(u->outputDevice);
    }
    if (u->enableInput && u->inputDevice) {
        if (deviceChannels(u->inputDevice, kAudioObjectPropertyScopeInput) == 0) {
            if (!u->voiceProcessing) {
                return kAudioUnitErr_FailedInitialization;
            }
            u->inputDevice = 0; // a voice-processing unit without a microphone only plays
        } else {
            u->inputDeviceRate = deviceRate(u->inputDevice);
        }
    }
    if (!u->outputActive() && !u->inputActive()) {
        return kAudioUnitErr_NoConnection;
    }
    allocate(u);
    watchRates(u);
    u->initialized = true;
    return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit u) {
    if (!u) {
        return paramErr;
    }
    stopUnit(u);
    destroyProcs(u);
    unwatchRates(u);
    u->initialized = false;
    return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit u) {
    if (!u) {
        return paramErr;
    }
    if (OSStatus s = faults().take(audiounitsim::UnitOperation::start)) {
        return s;
    }
    if (!u->initialized) {
        return kAudioUnitErr_Uninitialized;
    }
    if (u->running) {
        return noErr;
    }
    OSStatus status = noErr;
    if (u->outputActive() && !u->outputProc) {
        status = AudioDeviceCreateIOProcID(u->outputDevice, ioProc, u, &u->outputProc);
    }
    if (status == noErr && u->inputActive() && !(u->outputActive() && u->inputDevice == u->outputDevice) &&
        !u->inputProc) {
        status = AudioDeviceCreateIOProcID(u->inputDevice, ioProc, u, &u->inputProc);
    }
    if (status != noErr) {
        destroyProcs(u);
        return status;
    }
    u->outputSampleTime = u->inputSampleTime = 0;
    u->running = true;
    if (u->outputProc) {
        status = AudioDeviceStart(u->outputDevice, u->outputProc);
    }
    if (status == noErr && u->inputProc) {
        status = AudioDeviceStart(u->inputDevice, u->inputProc);
    }
    if (status != noErr) {
        stopUnit(u);
    }
    return status;
}

OSStatus AudioOutputUnitStop(AudioUnit u) {
    if (!u) {
        return paramErr;
    }
    return stopUnit(u);
}

OSStatus AudioUnitRender(AudioUnit u, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp*, UInt32 bus,
                         UInt32 frames, AudioBufferList* ioData) {
    if (!u || !ioData) {
        return paramErr;
    }
    if (OSStatus s = faults().take(audiounitsim::UnitOperation::render)) {
        return s;
    }
    if (bus != 1) {
        return kAudioUnitErr_InvalidElement;
    }
    if (!u->inInputCallback) {
        return kAudioUnitErr_CannotDoInCurrentContext;
    }
    if (frames > u->inputFrames) {
        return kAudioUnitErr_TooManyFramesToProcess;
    }
    const UInt32 channels = u->inputFormat.mChannelsPerFrame;
    const bool planar = u->inputFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    if (ioData->mNumberBuffers != (planar ? channels : 1)) {
        return kAudioUnitErr_InvalidParameter;
    }
    if (planar) {
        for (UInt32 c = 0; c < channels; ++c) {
            auto& b = ioData->mBuffers[c];
            if (!b.mData) {
                b.mData = u->inputPlanes[c].data();
            } else if (b.mDataByteSize < frames * 4) {
                return kAudioUnitErr_TooManyFramesToProcess;
            } else {
                std::memcpy(b.mData, u->inputPlanes[c].data(), frames * 4);
            }
            b.mNumberChannels = 1;
            b.mDataByteSize = frames * 4;
        }
    } else {
        auto& b = ioData->mBuffers[0];
        float* dst = b.mData ? static_cast<float*>(b.mData) : u->inputInterleaved.data();
        if (b.mData && b.mDataByteSize < frames * 4 * channels) {
            return kAudioUnitErr_TooManyFramesToProcess;
        }
        for (UInt32 i = 0; i < frames; ++i) {
            for (UInt32 c = 0; c < channels; ++c) {
                dst[i * channels + c] = u->inputPlanes[c][i];
            }
        }
        b.mData = dst;
        b.mNumberChannels = channels;
        b.mDataByteSize = frames * 4 * channels;
    }
    if (ioActionFlags) {
        *ioActionFlags &= ~kAudioUnitRenderAction_OutputIsSilence;
    }
    return noErr;
}

namespace audiounitsim {

void setComponentMissing(OSType subtype, bool missing) {
    std::lock_guard lock(faults().mutex);
    auto& list = faults().missing;
    std::erase(list, subtype);
    if (missing) {
        list.push_back(subtype);
    }
}

void failNext(UnitOperation op, OSStatus status, AudioUnitPropertyID property) {
    std::lock_guard lock(faults().mutex);
    faults().next.push_back({op, status, property});
    faults().armed.store(faults().next.size(), std::memory_order_release);
}

void clearFaults() {
    std::lock_guard lock(faults().mutex);
    faults().missing.clear();
    faults().next.clear();
    faults().armed.store(0, std::memory_order_release);
}

std::vector<PropertyWrite> propertyWrites(AudioUnit unit) {
    std::lock_guard lock(unit->logMutex);
    return unit->writes;
}

OSType subtype(AudioUnit unit) {
    return unit->subtype;
}

bool isRunning(AudioUnit unit) {
    return unit->running;
}

int liveInstances() {
    return gLiveInstances;
}

} // namespace audiounitsim
