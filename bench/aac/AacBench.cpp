// Cost of AAC encoding as the segment writers pay it: captured 48 kHz float buffers of 1024 frames through
// AacEncoderAudioToolbox (resampling to 44.1 kHz, libavcodec's AAC-LC encoder, ADTS headers), reported per AAC
// packet produced. The second row encodes 44.1 kHz input, where no resampling is needed.

#include "media/AacEncoderAudioToolbox.h"

#include <TestSupport/FloatPcm.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

CMSampleBufferRef pcm(double rate, UInt32 channels, const std::vector<float>& samples, CMTime pts) {
    const AudioStreamBasicDescription asbd = testsupport::interleavedFloatPcm(rate, channels);
    CMAudioFormatDescriptionRef format;
    CMAudioFormatDescriptionCreate(&asbd, &format);
    const std::size_t bytes = samples.size() * sizeof(float);
    CMBlockBufferRef block;
    CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, {}, 0, bytes, 0, &block);
    CMBlockBufferReplaceDataBytes(samples.data(), block, 0, bytes);
    CMSampleBufferRef sb;
    CMAudioSampleBufferCreateWithPacketDescriptions(block, true, format, CMItemCount(samples.size() / channels), pts,
                                                    nullptr, &sb);
    return sb;
}

void BM_AacPerPacket(benchmark::State& state) {
    const double rate = double(state.range(0));
    const auto channels = UInt32(state.range(1));
    constexpr int kFrames = 1024;
    constexpr std::int64_t kBuffers = 3000;
    AacEncoderAudioToolbox encoder(44100, channels, std::int64_t(64000) * channels);
    // A second of speech-like input: a tone gliding under noise, so that the encoder has work in every band.
    std::vector<std::vector<float>> buffers;
    std::uint32_t seed = 1;
    for (int b = 0; b < int(rate) / kFrames; ++b) {
        std::vector<float> s(std::size_t(kFrames) * channels);
        for (int i = 0; i < kFrames; ++i) {
            const double t = double(b * kFrames + i) / rate;
            seed = seed * 1664525u + 1013904223u;
            const float v =
                float(0.3 * std::sin(2 * M_PI * (300 + 200 * t) * t) + 0.05 * (double(seed >> 8) / 16777216.0 - 0.5));
            for (UInt32 c = 0; c < channels; ++c) {
                s[std::size_t(i) * channels + c] = v;
            }
        }
        buffers.push_back(std::move(s));
    }
    // Buffers are made up front on contiguous times, so that only the encoding is measured.
    std::vector<CMSampleBufferRef> input;
    for (std::int64_t i = 0; i < kBuffers; ++i) {
        input.push_back(
            pcm(rate, channels, buffers[std::size_t(i) % buffers.size()], CMTimeMake(i * kFrames, int(rate))));
    }
    std::int64_t packets = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        packets += std::int64_t(encoder.encodeSampleBuffer(input[next++], true).size());
    }
    // Items are AAC packets: the time per item is the cost of one packet.
    state.SetItemsProcessed(packets);
}

} // namespace

BENCHMARK(BM_AacPerPacket)
    ->Args({48000, 2})
    ->Args({44100, 2})
    ->Args({48000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3000);

BENCHMARK_MAIN();
