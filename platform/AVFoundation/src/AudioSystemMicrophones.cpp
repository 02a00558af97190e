// Microphones are the audio system's input devices (aggregates included): one table for both, so a device
// the audio layer creates shows up here as a capture device.
#include <AVFoundation/AVError.h>

#include "CaptureBackend.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioWorld.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace avfx {

std::vector<DeviceSpec> audioSystemMicrophones() {
    std::vector<DeviceSpec> specs;
    for (const auto& info : halsim::AudioWorld::shared().inputDevices()) {
        if (info.channels == 0)
            continue;
        DeviceSpec s;
        s.mediaType = avf::AVMediaTypeAudio;
        s.name = info.name;
        s.uid = info.uid;
        s.modelID = info.modelUID;
        s.manufacturer = info.manufacturer;
        s.transport = std::int32_t(info.transport);
        s.channels = int(info.channels);
        s.sampleRate = info.sampleRate;
        s.halDevice = info.deviceID;
        specs.push_back(s);
    }
    return specs;
}

namespace {

std::mutex watchMutex;
std::function<void()> watcher;

OSStatus devicesChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*) {
    std::function<void()> w;
    {
        std::lock_guard lock(watchMutex);
        w = watcher;
    }
    if (w)
        w();
    return noErr;
}

// Interleaved 32-bit float over every channel of every input stream, stamped in the sample-rate timescale:
// the host time of the first cycle, then the device's sample time, so buffers are contiguous while the device
// runs. Contiguous cycles are joined into buffers of at least kMinBufferSeconds: each buffer costs every queue
// it passes through a wake-up, and a device's cycles are often only a few milliseconds long.
class AudioSystemMicrophoneSource : public CaptureSource {
public:
    AudioSystemMicrophoneSource(std::shared_ptr<avf::AVCaptureDevice> device, avf::AVCaptureInputPortRef port)
        : device_(std::move(device)), port_(std::move(port)) {}
    ~AudioSystemMicrophoneSource() override { stop(); }

    bool start(SampleSink sink) override {
        sink_ = std::move(sink);
        const auto& uid = device_->uniqueID();
        for (const auto& info : halsim::AudioWorld::shared().inputDevices())
            if (info.uid == uid) {
                id_ = info.deviceID;
                channels_ = info.channels;
                rate_ = info.sampleRate;
            }
        if (!id_ || !channels_ || !(rate_ > 0))
            return false;
        AudioStreamBasicDescription asbd;
        asbd.mSampleRate = rate_;
        asbd.mFormatID = kAudioFormatLinearPCM;
        asbd.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
        asbd.mChannelsPerFrame = channels_;
        asbd.mBitsPerChannel = 32;
        asbd.mBytesPerFrame = asbd.mBytesPerPacket = 4 * channels_;
        asbd.mFramesPerPacket = 1;
        if (CMAudioFormatDescriptionCreate(&asbd, &format_) != noErr)
            return false;
        if (AudioDeviceCreateIOProcIDWithBlock(&proc_, id_,
                                               [this](const AudioTimeStamp*, const AudioBufferList* in,
                                                      const AudioTimeStamp* inTime, AudioBufferList*,
                                                      const AudioTimeStamp*) { cycle(in, inTime); }) != noErr)
            return false;
        if (AudioDeviceStart(id_, proc_) != noErr) {
            AudioDeviceDestroyIOProcID(id_, proc_);
            proc_ = nullptr;
            return false;
        }
        return true;
    }

    void stop() override {
        if (!proc_)
            return;
        AudioDeviceStop(id_, proc_);
        AudioDeviceDestroyIOProcID(id_, proc_);
        proc_ = nullptr;
        deliverPending(); // the cycles have ended: what they left is the last buffer
    }

private:
    static constexpr double kMinBufferSeconds = 0.02;

    void cycle(const AudioBufferList* in, const AudioTimeStamp* inTime) {
        if (!device_->isConnected()) {
            deliverPending();
            if (!lost_ && sink_.error)
                sink_.error(avf::AVErrorDeviceWasDisconnected);
            lost_ = true;
            return;
        }
        if (lost_) // back again: stamps restart from the present
            haveBase_ = false;
        lost_ = false;
        if (!in || !inTime || in->mNumberBuffers == 0 || in->mBuffers[0].mNumberChannels == 0)
            return;
        const std::size_t frames = in->mBuffers[0].mDataByteSize / (4 * in->mBuffers[0].mNumberChannels);
        if (!frames)
            return;
        auto sampleTime = CMTimeValue(std::llround(inTime->mSampleTime));
        if (!haveBase_) {
            std::uint64_t host = inTime->mHostTime ? inTime->mHostTime : hostTimeNanos();
            base_ = CMTimeValue(std::llround(double(host) * rate_ / 1e9)) - sampleTime;
            haveBase_ = true;
        }
        const CMTimeValue stamp = base_ + sampleTime;
        if (!pending_.empty() && stamp != pendingStart_ + CMTimeValue(pendingFrames()))
            deliverPending(); // never joined across a gap or a restart of the stamps
        if (pending_.empty())
            pendingStart_ = stamp;
        const std::size_t before = pending_.size();
        pending_.resize(before + frames * channels_, 0.0f);
        float* out = pending_.data() + before;
        std::size_t first = 0; // first output channel of the stream
        for (UInt32 b = 0; b < in->mNumberBuffers && first < channels_; ++b) {
            const AudioBuffer& buffer = in->mBuffers[b];
            const std::size_t ch = buffer.mNumberChannels;
            const auto* src = static_cast<const float*>(buffer.mData);
            if (!src || buffer.mDataByteSize < frames * ch * 4)
                break;
            for (std::size_t f = 0; f < frames; ++f)
                for (std::size_t c = 0; c < ch && first + c < channels_; ++c)
                    out[f * channels_ + first + c] = src[f * ch + c];
            first += ch;
        }
        if (double(pendingFrames()) >= kMinBufferSeconds * rate_)
            deliverPending();
    }

    std::size_t pendingFrames() const { return pending_.size() / channels_; } // channels_ > 0 once started

    void deliverPending() {
        if (pending_.empty())
            return;
        const std::size_t frames = pendingFrames();
        const std::size_t bytes = pending_.size() * sizeof(float);
        CMBlockBufferRef block;
        const bool made = CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, {}, 0, bytes, 0, &block) == noErr;
        if (made) {
            char* data = nullptr;
            CMBlockBufferGetDataPointer(block, 0, nullptr, nullptr, &data);
            std::memcpy(data, pending_.data(), bytes);
        }
        pending_.clear();
        if (!made)
            return;
        CMSampleBufferRef sample;
        if (CMAudioSampleBufferCreateWithPacketDescriptions(block, true, format_, CMItemCount(frames),
                                                            CMTimeMake(pendingStart_, CMTimeScale(rate_)), nullptr,
                                                            &sample) == noErr)
            sink_.sample(port_, sample);
    }

    std::shared_ptr<avf::AVCaptureDevice> device_;
    avf::AVCaptureInputPortRef port_;
    SampleSink sink_;
    AudioObjectID id_ = 0;
    UInt32 channels_ = 0;
    double rate_ = 0;
    CMFormatDescriptionRef format_;
    AudioDeviceIOProcID proc_ = nullptr;
    bool haveBase_ = false;
    bool lost_ = false;
    CMTimeValue base_ = 0;
    // The IO thread's, and the stopping thread's once the cycles have ended.
    std::vector<float> pending_; // interleaved, channels_ per frame
    CMTimeValue pendingStart_ = 0;
};

} // namespace

void watchAudioSystemDevices(std::function<void()> onChange) {
    {
        std::lock_guard lock(watchMutex);
        watcher = std::move(onChange);
    }
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, devicesChanged, nullptr);
}

std::unique_ptr<CaptureSource> makeAudioSystemMicrophoneSource(std::shared_ptr<avf::AVCaptureDevice> device,
                                                               avf::AVCaptureInputPortRef port) {
    return std::make_unique<AudioSystemMicrophoneSource>(std::move(device), std::move(port));
}

} // namespace avfx
