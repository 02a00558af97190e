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
    // The end of the stream: the packets that the frames given so far still owe, up to the last whole packet
    // (a partial one would be padded past the input's end). Nothing is encoded after it.
    virtual std::vector<Packet> flush(bool includeAdtsHeader) = 0;
};
