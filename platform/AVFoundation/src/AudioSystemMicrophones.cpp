// Microphones are the audio system's input devices (aggregates included): one table for both, so a device
// the audio layer creates shows up here as a capture device.
#include <AVFoundation/AVError.h>

#include "CaptureBackend.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioWorld.h>
#include <Foundation/Locks.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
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

constinit ns::Lock watchMutex;
std::function<void()> watcher OVREL_GUARDED_BY(watchMutex);

OSStatus devicesChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*) {
    std::function<void()> w;
    {
        ns::LockGuard lock(watchMutex);
        w = watcher;
    }
    if (w)
        w();
    return noErr;
}

// Keeps a device's frames on the host clock: the output holds exactly the nominal rate's frames per host
// second whatever the device's own clock does, so that a sample count from the first stamp stays in step with
// the picture. The device's stamps say where on the host clock each cycle was captured and how fast its clock
// runs (the rate scalar); the frames go through libswresample, whose compensation stretches or shrinks them by
// the measured rate plus a slow pull of any offset that is left. While the device keeps the nominal rate
// exactly, frames pass unchanged.
class HostClockFollower {
public:
    HostClockFollower() = default;
    ~HostClockFollower() { swr_free(&swr_); }
    HostClockFollower(const HostClockFollower&) = delete;
    HostClockFollower& operator=(const HostClockFollower&) = delete;

    void reset(double rate, UInt32 channels) {
        swr_free(&swr_);
        rate_ = rate;
        channels_ = channels;
        produced_ = 0;
        ratio_ = 1.0;
    }

    // Appends the output for `frames` interleaved input frames whose end lies `target` output frames after
    // the first one on the host clock; `scalar` is the device's host time per frame against the nominal.
    void push(const float* in, std::size_t frames, double target, double scalar, std::vector<float>& out) {
        if (!swr_ && (scalar != 1.0 || std::abs(target - double(produced_ + frames)) > kSlackSeconds * rate_))
            startResampling();
        if (!swr_) {
            out.insert(out.end(), in, in + frames * channels_);
            produced_ += frames;
            return;
        }
        convert(in, frames, out);
        // The offset left once this cycle is in, pulled in over kPullSeconds on top of the measured rate.
        const double offset = target - (double(produced_) + double(swr_get_delay(swr_, std::int64_t(rate_))));
        ratio_ = std::clamp(scalar * (1.0 + offset / (kPullSeconds * rate_)), 1.0 - kMaxStretch, 1.0 + kMaxStretch);
        const int distance = int(kDistanceSeconds * rate_);
        swr_set_compensation(swr_, int(std::llround((ratio_ - 1.0) * distance)), distance);
    }

    // What the resampler still holds, at the end.
    void flush(std::vector<float>& out) {
        if (swr_)
            convert(nullptr, 0, out);
    }

    // Output frames so far.
    std::uint64_t produced() const { return produced_; }

private:
    static constexpr double kSlackSeconds = 0.0005; // a stamp this far off starts the resampling
    static constexpr double kPullSeconds = 4.0;
    static constexpr double kDistanceSeconds = 10.0; // compensation resolution: 1 / (10 s × rate)
    static constexpr double kMaxStretch = 0.02;

    void startResampling() {
        AVChannelLayout layout;
        av_channel_layout_default(&layout, int(channels_));
        const int rate = int(std::lround(rate_));
        if (swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_FLT, rate, &layout, AV_SAMPLE_FMT_FLT, rate, 0, nullptr) <
                0 ||
            av_opt_set_int(swr_, "flags", SWR_FLAG_RESAMPLE, 0) < 0 || swr_init(swr_) < 0)
            swr_free(&swr_); // frames then pass unchanged
        av_channel_layout_uninit(&layout);
    }

    void convert(const float* in, std::size_t frames, std::vector<float>& out) {
        const int capacity = swr_get_out_samples(swr_, int(frames));
        if (capacity <= 0)
            return;
        const std::size_t before = out.size();
        out.resize(before + std::size_t(capacity) * channels_);
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + before);
        const auto* src = reinterpret_cast<const std::uint8_t*>(in);
        const int got = swr_convert(swr_, &dst, capacity, in ? &src : nullptr, int(frames));
        out.resize(before + std::size_t(std::max(got, 0)) * channels_);
        produced_ += std::uint64_t(std::max(got, 0));
    }

    SwrContext* swr_ = nullptr;
    double rate_ = 0;
    UInt32 channels_ = 0;
    std::uint64_t produced_ = 0;
    double ratio_ = 1.0;
};

// Interleaved 32-bit float over every channel of every input stream, stamped in the sample-rate timescale:
// the host time at which the first frame was captured, then one frame per frame, kept on the host clock by
// the follower above, so buffers are contiguous while the device runs. Contiguous cycles are joined into
// buffers of at least kMinBufferSeconds: each buffer costs every queue it passes through a wake-up, and a
// device's cycles are often only a few milliseconds long.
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
        // A removed device's proc is simply no longer called: its going is told by its liveness. An aggregate
        // stays when the audio system goes, only without streams: that is told by the system object.
        listening_ = AudioObjectAddPropertyListener(id_, &kAliveAddress, changed, this) == noErr;
        listeningSystem_ =
            AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kLostAddress, changed, this) == noErr;
        return true;
    }

    void stop() override {
        if (!proc_)
            return;
        // Each waits for a call of the listener that is running.
        if (listening_)
            AudioObjectRemovePropertyListener(id_, &kAliveAddress, changed, this);
        if (listeningSystem_)
            AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kLostAddress, changed, this);
        listening_ = listeningSystem_ = false;
        AudioDeviceStop(id_, proc_);
        AudioDeviceDestroyIOProcID(id_, proc_);
        proc_ = nullptr;
        // The cycles have ended: what they left, the resampler's tail included, is the last buffer.
        follower_.flush(pending_);
        deliverPending();
    }

private:
    static constexpr double kMinBufferSeconds = 0.02;
    static constexpr AudioObjectPropertyAddress kAliveAddress{
        kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

    static constexpr AudioObjectPropertyAddress kLostAddress{
        kOvrelHardwarePropertyAudioSystemLost, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

    // The notification thread. The whole audio system gone is a failure of the capture, not one microphone
    // unplugged.
    static OSStatus changed(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* self) {
        auto* source = static_cast<AudioSystemMicrophoneSource*>(self);
        UInt32 lost = 0;
        UInt32 size = sizeof lost;
        if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &kLostAddress, 0, nullptr, &size, &lost) != noErr)
            lost = 0;
        UInt32 alive = 0;
        size = sizeof alive;
        if (!lost && AudioObjectGetPropertyData(source->id_, &kAliveAddress, 0, nullptr, &size, &alive) == noErr &&
            alive)
            return noErr;
        if (!source->gone_.exchange(true) && source->sink_.error)
            source->sink_.error(lost ? avf::AVErrorUnknown : avf::AVErrorDeviceWasDisconnected);
        return noErr;
    }

    // Stamps this far from where the frames so far put them (a stall, a clock that jumped) restart the stamps.
    static constexpr double kRestartSeconds = 0.1;

    void cycle(const AudioBufferList* in, const AudioTimeStamp* inTime) {
        if (!device_->isConnected()) {
            follower_.flush(pending_);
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
        const auto sampleTime = std::int64_t(std::llround(inTime->mSampleTime));
        const double host = inTime->mHostTime ? double(inTime->mHostTime) : double(hostTimeNanos());
        const bool scalarValid = (inTime->mFlags & kAudioTimeStampRateScalarValid) && inTime->mRateScalar > 0;
        const double scalar = scalarValid ? inTime->mRateScalar : 1.0;
        // Where the end of this cycle lies on the host clock, in frames from the first stamp.
        auto end = [&] { return (host - baseHost_) * rate_ / 1e9 + double(frames) * scalar; };
        if (haveBase_ && (sampleTime != nextSampleTime_ ||
                          std::abs(end() - double(follower_.produced() + frames)) > kRestartSeconds * rate_)) {
            follower_.flush(pending_); // never joined across a gap or a restart of the stamps
            deliverPending();
            haveBase_ = false;
        }
        if (!haveBase_) {
            base_ = CMTimeValue(std::llround(host * rate_ / 1e9));
            baseHost_ = double(base_) * 1e9 / rate_;
            delivered_ = 0;
            follower_.reset(rate_, channels_);
            haveBase_ = true;
        }
        nextSampleTime_ = sampleTime + std::int64_t(frames);
        scratch_.assign(frames * channels_, 0.0f);
        std::size_t first = 0; // first output channel of the stream
        for (UInt32 b = 0; b < in->mNumberBuffers && first < channels_; ++b) {
            const AudioBuffer& buffer = in->mBuffers[b];
            const std::size_t ch = buffer.mNumberChannels;
            const auto* src = static_cast<const float*>(buffer.mData);
            if (!src || buffer.mDataByteSize < frames * ch * 4)
                break;
            for (std::size_t f = 0; f < frames; ++f)
                for (std::size_t c = 0; c < ch && first + c < channels_; ++c)
                    scratch_[f * channels_ + first + c] = src[f * ch + c];
            first += ch;
        }
        follower_.push(scratch_.data(), frames, end(), scalar, pending_);
        if (double(pendingFrames()) >= kMinBufferSeconds * rate_)
            deliverPending();
    }

    std::size_t pendingFrames() const { return pending_.size() / channels_; } // channels_ > 0 once started

    void deliverPending() {
        if (pending_.empty())
            return;
        const std::size_t frames = pendingFrames();
        const std::size_t bytes = pending_.size() * sizeof(float);
        const CMTimeValue start = base_ + CMTimeValue(delivered_);
        delivered_ += frames;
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
                                                            CMTimeMake(start, CMTimeScale(rate_)), nullptr,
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
    bool listening_ = false;
    bool listeningSystem_ = false;
    std::atomic<bool> gone_{false}; // the device's removal was reported
    // The IO thread's, and the stopping thread's once the cycles have ended.
    bool haveBase_ = false;
    bool lost_ = false;
    CMTimeValue base_ = 0;        // the first frame's stamp, in frames of the nominal rate
    double baseHost_ = 0;         // the same on the host clock, nanoseconds
    std::uint64_t delivered_ = 0; // frames delivered since base_
    std::int64_t nextSampleTime_ = 0;
    HostClockFollower follower_;
    std::vector<float> scratch_; // one cycle, interleaved
    std::vector<float> pending_; // interleaved, channels_ per frame
};

} // namespace

void watchAudioSystemDevices(std::function<void()> onChange) {
    {
        ns::LockGuard lock(watchMutex);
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
