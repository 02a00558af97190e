#pragma once

#include "media/muxer/Codec.h"

#include <CoreMedia/CMTime.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace media {

// One recording's transport-stream multiplexer: presentation times become 90 kHz ticks from the session start,
// and each access unit comes back as its PAT, PMT and PES packets, made by the native multiplexer
// (media/muxer). The continuity counters run on for the life of
// the object, across segment files. Used from one serial queue.
class TsMuxer {
public:
    using Codec = tsmuxer::Codec;

    TsMuxer();
    ~TsMuxer();
    TsMuxer(const TsMuxer&) = delete;
    TsMuxer& operator=(const TsMuxer&) = delete;

    // The time origin; a later call replaces it.
    void startSession(CMTime atSourceTime);

    // Empty when the unit is not written: before startSession, before the origin, with a time that is not a
    // number, or with more bytes than a signed 32-bit count holds.
    std::vector<uint8_t> writeAac(std::span<const uint8_t> data, CMTime pts);
    std::vector<uint8_t> writeH264(std::span<const uint8_t> data, CMTime pts);
    std::vector<uint8_t> writeEncodedMedia(std::span<const uint8_t> data, CMTime pts, Codec codec);

private:
    void* tsMuxer = nullptr;
    std::optional<CMTime> startTime;
};

} // namespace media
