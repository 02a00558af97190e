#pragma once
// Builders and readers of 32-bit float audio sample buffers for the audio tests.

#include <CoreMedia/CoreMedia.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace audiotest {

using Planes = std::vector<std::vector<float>>;

inline AudioStreamBasicDescription planarFloat(UInt32 channels, Float64 rate = 48000) {
    return {rate,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
            4,
            1,
            4,
            channels,
            32,
            0};
}

inline AudioStreamBasicDescription interleavedFloat(UInt32 channels, Float64 rate = 48000) {
    return {rate,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
            4 * channels,
            1,
            4 * channels,
            channels,
            32,
            0};
}

inline AudioStreamBasicDescription interleavedInt16(UInt32 channels, Float64 rate = 48000) {
    return {rate,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
            2 * channels,
            1,
            2 * channels,
            channels,
            16,
            0};
}

// A ready buffer over a copy of the bytes, in memory of its own that is scribbled over when released, so
// that a reader still pointing into it sees garbage (and AddressSanitizer sees the use).
inline CMSampleBufferRef makeBuffer(const AudioStreamBasicDescription& asbd, const void* bytes, std::size_t length,
                                    CMItemCount frames, CMTime pts) {
    void* memory = std::malloc(length ? length : 1);
    std::memcpy(memory, bytes, length);
    CMBlockBufferRef block;
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(
                  memory, length,
                  [](void* p, std::size_t n) {
                      std::memset(p, 0xFF, n);
                      std::free(p);
                  },
                  0, length, 0, &block),
              noErr);
    CMFormatDescriptionRef format;
    EXPECT_EQ(CMAudioFormatDescriptionCreate(&asbd, &format), noErr);
    CMSampleBufferRef buffer;
    EXPECT_EQ(CMAudioSampleBufferCreateWithPacketDescriptions(block, true, format, frames, pts, nullptr, &buffer),
              noErr);
    return buffer;
}

// Planes one after the other in one block.
inline CMSampleBufferRef makePlanar(const Planes& planes, CMTime pts = CMTimeMake(0, 48000), Float64 rate = 48000) {
    std::vector<float> data;
    for (const auto& p : planes) {
        data.insert(data.end(), p.begin(), p.end());
    }
    const CMItemCount frames = planes.empty() ? 0 : static_cast<CMItemCount>(planes[0].size());
    return makeBuffer(planarFloat(static_cast<UInt32>(planes.size()), rate), data.data(), data.size() * 4, frames, pts);
}

// frames * channels samples; plane k, frame j holds base + k * 1000 + j.
inline Planes rampPlanes(UInt32 channels, std::size_t frames, float base = 0) {
    Planes planes(channels, std::vector<float>(frames));
    for (UInt32 k = 0; k < channels; ++k) {
        for (std::size_t j = 0; j < frames; ++j) {
            planes[k][j] = base + static_cast<float>(k * 1000 + j);
        }
    }
    return planes;
}

inline const AudioStreamBasicDescription& asbdOf(const CMSampleBufferRef& buffer) {
    return *CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(buffer));
}

// The planes of a planar float buffer.
inline Planes planesOf(const CMSampleBufferRef& buffer) {
    const UInt32 channels = asbdOf(buffer).mChannelsPerFrame;
    const auto frames = static_cast<std::size_t>(CMSampleBufferGetNumSamples(buffer));
    std::vector<float> all(channels * frames);
    EXPECT_EQ(CMBlockBufferCopyDataBytes(CMSampleBufferGetDataBuffer(buffer), 0, all.size() * 4, all.data()), noErr);
    Planes planes(channels);
    for (UInt32 k = 0; k < channels; ++k) {
        planes[k].assign(all.begin() + k * frames, all.begin() + (k + 1) * frames);
    }
    return planes;
}

} // namespace audiotest
