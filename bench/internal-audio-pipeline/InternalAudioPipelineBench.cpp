// Cost per captured buffer of the internal-audio pipeline at 48 kHz: the aggregate device's interleaved buffer
// (system left, right, microphone) through the time-stamp check, the de-interleave, the echo removal and the
// mixdown to stereo, each stage alone and the whole pipeline of the default-output policy, as a share of one core
// for one real-time stream.

#include "ZovovereZuv/AudioCMSampleBufferPTSChecker.h"
#include "ZovovereZuv/AudioSampleBufferUtilities.h"
#include "ZovovereZuv/InternalAudio.h"
#include "ZovovereZuv/OvrelDefaultOutputDevicePolicy.h"
#include "ZovovereZuv/WebRTCAcousticEchoCanceller.h"

#include <CoreAudio/AudioWorld.h>
#include <CoreMedia/CMSampleBuffer.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr UInt32 kChannels = 3;

AudioStreamBasicDescription format(UInt32 channels, bool planar) {
    AudioStreamBasicDescription asbd{};
    asbd.mSampleRate = kRate;
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                        (planar ? kAudioFormatFlagIsNonInterleaved : AudioFormatFlags(0));
    asbd.mChannelsPerFrame = channels;
    asbd.mBitsPerChannel = 32;
    asbd.mBytesPerFrame = asbd.mBytesPerPacket = planar ? 4 : 4 * channels;
    asbd.mFramesPerPacket = 1;
    return asbd;
}

CMSampleBufferRef makeBuffer(const AudioStreamBasicDescription& asbd, const std::vector<float>& samples,
                             CMItemCount frames, CMTimeValue at) {
    const std::size_t bytes = samples.size() * 4;
    CMBlockBufferRef block;
    CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, {}, 0, bytes, 0, &block);
    CMBlockBufferReplaceDataBytes(samples.data(), block, 0, bytes);
    CMFormatDescriptionRef description;
    CMAudioFormatDescriptionCreate(&asbd, &description);
    CMSampleBufferRef buffer;
    CMAudioSampleBufferCreateWithPacketDescriptions(block, true, description, frames,
                                                    CMTimeMake(at, CMTimeScale(kRate)), nullptr, &buffer);
    return buffer;
}

// Ten seconds of what the aggregate device delivers, cut into buffers: system sound a 1 kHz tone, the microphone
// a 300 Hz voice plus the delayed echo of the system sound, so the canceller does real work. Interleaved, as the
// capture hands it over, or already planar for the stages after the de-interleave.
class Signal {
public:
    Signal(UInt32 frames, bool planar) : frames_(frames), planar_(planar) {
        const auto count = std::size_t(10 * kRate / frames);
        const auto delay = std::size_t(0.03 * kRate);
        for (std::size_t b = 0; b < count; ++b) {
            std::vector<float> data(std::size_t(frames) * kChannels);
            for (UInt32 i = 0; i < frames; ++i) {
                const double n = double(b * frames + i);
                const auto system = [](double t) { return 0.3 * std::sin(2 * std::numbers::pi * 1000 * t / kRate); };
                const double mic = 0.1 * std::sin(2 * std::numbers::pi * 300 * n / kRate) +
                                   (n >= double(delay) ? 0.4 * system(n - double(delay)) : 0.0);
                const float values[kChannels] = {float(system(n)), float(system(n)), float(mic)};
                for (UInt32 c = 0; c < kChannels; ++c) {
                    data[planar ? c * frames + i : i * kChannels + c] = values[c];
                }
            }
            samples_.push_back(std::move(data));
        }
        rebuild(0);
    }

    // The next buffer; time stamps run on across the end of the recording, as a longer one would.
    const CMSampleBufferRef& next(benchmark::State& state) {
        if (at_ == buffers_.size()) {
            state.PauseTiming();
            rebuild(stamp_);
            state.ResumeTiming();
        }
        return buffers_[at_++];
    }

    UInt32 frames() const { return frames_; }

private:
    void rebuild(CMTimeValue from) {
        buffers_.clear();
        for (const auto& data : samples_) {
            buffers_.push_back(makeBuffer(format(kChannels, planar_), data, frames_, from));
            from += frames_;
        }
        stamp_ = from;
        at_ = 0;
    }

    UInt32 frames_;
    bool planar_;
    std::vector<std::vector<float>> samples_;
    std::vector<CMSampleBufferRef> buffers_;
    std::size_t at_ = 0;
    CMTimeValue stamp_ = 0;
};

// CPU time per buffer over the buffer's duration: the share of one core that one live stream costs.
void report(benchmark::State& state, UInt32 frames) {
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["core_pct"] = benchmark::Counter(double(state.iterations()) * frames / (kRate * 100.0),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TimeStampCheck(benchmark::State& state) {
    Signal signal(UInt32(state.range(0)), false);
    AudioCMSampleBufferPTSChecker checker;
    for (auto _ : state) {
        benchmark::DoNotOptimize(checker.examine(signal.next(state)));
    }
    report(state, signal.frames());
}

void BM_Deinterleave(benchmark::State& state) {
    Signal signal(UInt32(state.range(0)), false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(interleavedToNonInterleaved(signal.next(state)));
    }
    report(state, signal.frames());
}

void BM_EchoRemoval(benchmark::State& state) {
    Signal signal(UInt32(state.range(0)), true);
    auto canceller = WebRTCAcousticEchoCanceller::create(format(kChannels, true));
    if (!canceller) {
        state.SkipWithError("no canceller for 48 kHz");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(canceller->removeEchoes(signal.next(state)));
    }
    report(state, signal.frames());
}

void BM_Mixdown(benchmark::State& state) {
    Signal signal(UInt32(state.range(0)), true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(multiChannelMixdownToStereo(signal.next(state), 0.5f, 3.0f));
    }
    report(state, signal.frames());
}

// The default-output policy's whole pipeline, as the capture pipeline calls it per buffer, on the simulated
// audio system's default world (its gains come from there). Argument 1: 0 no cancellation, 1 the library's.
void BM_Pipeline(benchmark::State& state) {
    Signal signal(UInt32(state.range(0)), false);
    auto& world = halsim::AudioWorld::shared();
    world.resetToBuiltInDefault();
    world.useManualClock();
    const AudioObjectID output = world.deviceID("BuiltInSpeakerDevice");
    const AudioObjectID loopback = world.deviceID(InternalAudio::passThruDeviceUID);
    const auto type =
        state.range(1) ? AcousticEchoCancellationType::webRTC_ViaAggregate : AcousticEchoCancellationType::none;
    auto policy = OvrelDefaultOutputDevicePolicy::create(loopback, output, nullptr, nullptr, type);
    std::size_t produced = 0;
    for (auto _ : state) {
        if (auto out = policy->processInternalAudioBuffer(signal.next(state))) {
            ++produced;
            benchmark::DoNotOptimize(out);
        }
    }
    if (produced == 0) {
        state.SkipWithError("the pipeline gave no output");
    }
    report(state, signal.frames());
}

// 480: one 10 ms frame of the canceller per buffer; 512 and 1024: the capture's usual IO buffers, which the
// canceller re-chunks.
BENCHMARK(BM_TimeStampCheck)->Arg(480)->Arg(512)->Arg(1024);
BENCHMARK(BM_Deinterleave)->Arg(480)->Arg(512)->Arg(1024);
BENCHMARK(BM_EchoRemoval)->Arg(480)->Arg(512)->Arg(1024);
BENCHMARK(BM_Mixdown)->Arg(480)->Arg(512)->Arg(1024);
BENCHMARK(BM_Pipeline)->ArgsProduct({{480, 512, 1024}, {0, 1}});

} // namespace

BENCHMARK_MAIN();
