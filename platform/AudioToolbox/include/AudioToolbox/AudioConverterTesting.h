#pragma once
// Test seam of the audio converter: converters created while it is set use a deterministic stand-in for the
// AAC encoder instead of libavcodec. Never set outside tests.

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <optional>

struct AudioConverterFakeEncoder {
    UInt32 primingFrames = 2112;
    // Packets are held back and released in bursts of these sizes, cycling, so that they reach the caller
    // unevenly over the fills. Each packet holds its 0-based index as 4 little-endian bytes, then filler.
    unsigned burstPattern[4] = {1, 3, 2, 4};
};

void AudioConverterTestingUseFakeEncoder(std::optional<AudioConverterFakeEncoder> fake);
