#include "media/HlsEncoder.h"

#include "AVFoundation/AVAudioSettings.h"
#include "media/CMSampleBufferExtension.h"
#include "media/OvrelClientRecorderLogger.h"

#include <cmath>

using LogLevel = OvrelClientRecorderLogger::LogLevel;

std::string HlsEncoder::ConfigurationError::description() const {
    const char* names[] = {"invalidSize", "invalidFrameRate", "invalidSegmentDuration"};
    return ns::caseDescription(names[static_cast<int>(case_)], {"\"" + value_ + "\""});
}

ns::URL HlsEncoder::URLIterator::next() {
    return directory.appendingPathComponent(std::to_string(counter++) + ".ts");
}

std::shared_ptr<HlsEncoder> HlsEncoder::create(std::int64_t width, std::int64_t height, std::int64_t bitrate,
                                               std::int64_t fps, bool recordInMono, const ns::URL& playlistUrl,
                                               double segmentDuration) {
    using Case = ConfigurationError::Case;
    if (width <= 0 || height <= 0) {
        throw ConfigurationError(Case::invalidSize, std::to_string(width) + "x" + std::to_string(height));
    }
    if (fps <= 0) {
        throw ConfigurationError(Case::invalidFrameRate, std::to_string(fps));
    }
    if (!(std::round(segmentDuration) >= 1.0)) {
        throw ConfigurationError(Case::invalidSegmentDuration, shortestRoundTrip(segmentDuration));
    }
    auto encoder =
        std::make_shared<HlsEncoder>(width, height, bitrate, fps, recordInMono, playlistUrl, segmentDuration);
    // The writer's callbacks hold the encoder weakly, so the writer is made once the encoder is shared.
    encoder->startWriting(encoder->urlIterator.next());
    return encoder;
}

HlsEncoder::HlsEncoder(std::int64_t width, std::int64_t height, std::int64_t bitrate, std::int64_t fps,
                       bool recordInMono, const ns::URL& playlistUrl, double segmentDuration)
    : fps(fps), playlistUrl(playlistUrl) {
    avf::SettingsDictionary compression{
        {std::string(avf::AVVideoAverageBitRateKey), bitrate},
        {std::string(avf::AVVideoExpectedSourceFrameRateKey), fps},
        {std::string(avf::AVVideoMaxKeyFrameIntervalKey), 210},
        {std::string(avf::AVVideoProfileLevelKey), avf::AVVideoProfileLevelH264MainAutoLevel},
    };
    videoOutputSettings = {
        {std::string(avf::AVVideoCodecKey), avf::AVVideoCodecTypeH264},
        {std::string(avf::AVVideoWidthKey), width},
        {std::string(avf::AVVideoHeightKey), height},
        {std::string(avf::AVVideoScalingModeKey), avf::AVVideoScalingModeResizeAspectFill},
        {std::string(avf::AVVideoCompressionPropertiesKey), std::move(compression)},
    };
    audioOutputSettings = {
        {std::string(avf::AVSampleRateKey), 44100},
        {std::string(avf::AVNumberOfChannelsKey), recordInMono ? 1 : 2},
    };
    urlIterator.directory = playlistUrl.deletingLastPathComponent();
    this->segmentDuration = CMTimeMakeWithSeconds(segmentDuration, 1);
}

void HlsEncoder::startWriting(const ns::URL& urlTs) {
    if (stopping || hasEnded) {
        return;
    }
    if (tsAssetWriter) {
        tsAssetWriter->setUrl(urlTs);
    } else {
        createTsAssetWriter(urlTs);
    }
}

void HlsEncoder::createTsAssetWriter(const ns::URL& urlTs) {
    auto writer = std::make_shared<TsAssetWriter>(urlTs, videoOutputSettings, audioOutputSettings);
    std::weak_ptr<HlsEncoder> weak = weak_from_this();
    writer->onFragmentFinished = [weak](const ns::URL& url, CMTime duration) {
        if (auto self = weak.lock()) {
            self->fragmentFinished(url, duration);
        }
    };
    writer->onFinish = [weak](const ns::ErrorPtr& error) {
        if (auto self = weak.lock()) {
            self->writerFinished(error);
        }
    };
    tsAssetWriter = std::move(writer);
}

bool HlsEncoder::appendBuffer(const CMSampleBufferRef& buffer) {
    std::lock_guard guard(lock);
    if (!tsAssetWriter) {
        return false;
    }
    if (++numReceivedBuffers < 6) {
        return false;
    }
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
    if (pts.value == 0 || !ready(buffer) || hasEnded) {
        return false;
    }
    if (isAudio(buffer) && !hasStarted) {
        return false;
    }
    if (!hasStarted) {
        hasStarted = true;
        if (onStart) {
            onStart();
        }
    }
    const CMTime origin = startTime ? *startTime : pts;
    tsAssetWriter->startSession(origin);
    startTime = origin;
    const bool ok = tsAssetWriter->append(buffer);
    if (ok && isVideo(buffer)) {
        determineToSplitToNextFile(buffer);
    }
    return ok;
}

void HlsEncoder::determineToSplitToNextFile(const CMSampleBufferRef& buffer) {
    CMTime d = CMSampleBufferGetDuration(buffer);
    if (!CMTIME_IS_VALID(d)) {
        d = CMTimeMake(1, static_cast<CMTimeScale>(fps));
    }
    accumulatedSegmentDuration = CMTimeAdd(accumulatedSegmentDuration, d);
    if (CMTimeCompare(accumulatedSegmentDuration, segmentDuration) > 0) {
        OvrelClientRecorderLogger::log(LogLevel::info,
                                       "Splitting file from buffer " +
                                           shortestRoundTrip(CMTimeGetSeconds(accumulatedSegmentDuration)),
                                       "determineToSplitToNextFile(_:)");
        accumulatedSegmentDuration = kCMTimeZero;
        startWriting(urlIterator.next());
    }
}

void HlsEncoder::fragmentFinished(const ns::URL& url, CMTime duration) {
    if (CMTimeCompare(duration, kCMTimeZero) == 0) {
        return;
    }
    m3u8Generator.appendSegment(M3U8Segment{CMTimeGetSeconds(duration), url.lastPathComponent()});
    if (onFragmentWritten) {
        onFragmentWritten(url, duration);
    }
}

void HlsEncoder::writerFinished(const ns::ErrorPtr& error) {
    {
        std::lock_guard guard(lock);
        hasEnded = true;
    }
    ns::ErrorPtr result = error;
    try {
        m3u8Generator.generateFileAtURL(playlistUrl);
    } catch (const ns::Error& e) {
        result = e.copy();
    }
    if (onFinish) {
        onFinish(result);
    }
}

void HlsEncoder::stopWriting() {
    std::lock_guard guard(lock);
    if (stopping || hasEnded) {
        return;
    }
    stopping = true;
    if (hasStarted) {
        if (tsAssetWriter) {
            tsAssetWriter->finishWriting();
        } else {
            OvrelClientRecorderLogger::log(LogLevel::warn, "Attempting to stop current asset writer, but it is nil",
                                           "stopWriting()");
        }
        return;
    }
    hasEnded = true;
    if (onFinish) {
        onFinish(nullptr);
    }
}
