/*
 * Wraps the C-style multiplexer interface and returns transport-stream bytes for one encoded unit
 * at a time. Times are measured from the origin given to startSession; until that is set, or when
 * a unit cannot be stamped or multiplexed, the result is empty and not an exception.
 */
#include "media/TsMuxer.h"

#include "media/muxer/TsMuxerInterface.h"

#include <limits>

namespace media {

TsMuxer::TsMuxer() : tsMuxer(createTsMuxer()) {}

TsMuxer::~TsMuxer() {
    destroyTsMuxer(tsMuxer);
}

void TsMuxer::startSession(CMTime atSourceTime) {
    startTime = atSourceTime;
}

std::vector<uint8_t> TsMuxer::writeAac(std::span<const uint8_t> data, CMTime pts) {
    return writeEncodedMedia(data, pts, Codec::AAC);
}

std::vector<uint8_t> TsMuxer::writeH264(std::span<const uint8_t> data, CMTime pts) {
    return writeEncodedMedia(data, pts, Codec::H264);
}

std::vector<uint8_t> TsMuxer::writeEncodedMedia(std::span<const uint8_t> data, CMTime pts, Codec codec) {
    // The interface takes the length as a 32-bit signed integer, so larger data is refused before
    // the cast.
    if (!startTime || data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return {};
    }
    const CMTime d = CMTimeSubtract(pts, *startTime);
    // An invalid or infinite time has no tick count; writing it would stamp the unit with a made-up time.
    if (!CMTIME_IS_NUMERIC(d) || CMTimeCompare(d, CMTimeMake(0, 1)) < 0) {
        return {};
    }
    // Ticks of 1/90000 s: 1024/48000 s after the origin becomes 1920.
    const CMTime ticks = CMTimeConvertScale(d, 90000, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
    if (!CMTIME_IS_NUMERIC(ticks)) {
        return {};
    }
    int32_t length = 0;
    const auto size = static_cast<int32_t>(data.size());
    const auto value = static_cast<uint64_t>(ticks.value);
    const uint8_t* bytes = codec == Codec::H264 ? muxH264(tsMuxer, data.data(), size, value, &length)
                                                : muxAac(tsMuxer, data.data(), size, value, &length);
    if (bytes == nullptr || length <= 0) {
        return {};
    }
    // The bytes are copied, so the result does not depend on the multiplexer's buffer.
    return std::vector<uint8_t>(bytes, bytes + length);
}

} // namespace media
