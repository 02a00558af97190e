#pragma once
// PCM sample buffers in, AAC packets with their presentation times out.

#include <CoreMedia/CoreMedia.h>

#include <cstdint>
#include <utility>
#include <vector>

class AacEncoderProtocol {
public:
    using Packet = std::pair<std::vector<std::uint8_t>, CMTime>;

    virtual ~AacEncoderProtocol() = default;
    // Packets in output order; with includeAdtsHeader each behind its ADTS header.
    virtual std::vector<Packet> encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, bool includeAdtsHeader) = 0;
};
