/*
 * Checks the settings of a segmented encoder, names its segment files and decides when a segment
 * is full. The caller adds up video buffers through countTowardsSplit and asks for the next URL
 * when an amount comes back.
 */
#include "media/SegmentedEncoder.h"

#include "media/M3U8Generator.h"

#include <cmath>

namespace media {

std::string SegmentedEncoderConfigurationError::description() const {
    // The names must stay in the order of Case, whose number is the index here.
    const char* names[] = {"invalidSize", "invalidFrameRate", "invalidSegmentDuration"};
    return ns::caseDescription(names[static_cast<int>(case_)], {"\"" + value_ + "\""});
}

void checkSegmentedEncoderSettings(std::int64_t width, std::int64_t height, std::int64_t fps, double segmentDuration,
                                   const std::string& encoder) {
    using Case = SegmentedEncoderConfigurationError::Case;
    if (width <= 0 || height <= 0) {
        throw SegmentedEncoderConfigurationError(Case::invalidSize,
                                                 std::to_string(width) + "x" + std::to_string(height), encoder);
    }
    if (fps <= 0) {
        throw SegmentedEncoderConfigurationError(Case::invalidFrameRate, std::to_string(fps), encoder);
    }
    // Written as a negation so that NaN, which fails the comparison, is refused too. 0.5 rounds to
    // 1 and passes; 0.4 rounds to 0 and throws.
    if (!(std::round(segmentDuration) >= 1.0)) {
        throw SegmentedEncoderConfigurationError(Case::invalidSegmentDuration, shortestRoundTrip(segmentDuration),
                                                 encoder);
    }
}

ns::URL URLIterator::next() {
    return directory.appendingPathComponent(std::to_string(counter++) + suffix);
}

SegmentedEncoderCore::SegmentedEncoderCore(const ns::URL& playlistUrl, std::string suffix, std::int64_t fps,
                                           double segmentDuration)
    : fps_(fps), urlIterator{0, playlistUrl.deletingLastPathComponent(), std::move(suffix)},
      segmentDuration(CMTimeMakeWithSeconds(segmentDuration, 1)) {}

std::optional<CMTime> SegmentedEncoderCore::countTowardsSplit(const CMSampleBufferRef& buffer) {
    CMTime d = CMSampleBufferGetDuration(buffer);
    if (!CMTIME_IS_VALID(d)) {
        d = CMTimeMake(1, static_cast<CMTimeScale>(fps_));
    }
    accumulatedSegmentDuration = CMTimeAdd(accumulatedSegmentDuration, d);
    // With a threshold of 2 s at 30 fps, 60 buffers add up to exactly 2 s and give nothing; the
    // 61st makes 61/30 s and is returned.
    if (CMTimeCompare(accumulatedSegmentDuration, segmentDuration) <= 0) {
        return std::nullopt;
    }
    const CMTime counted = accumulatedSegmentDuration;
    accumulatedSegmentDuration = kCMTimeZero;
    return counted;
}

} // namespace media
