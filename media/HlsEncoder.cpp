#include "media/HlsEncoder.h"

#include "AVFoundation/AVAudioSettings.h"
#include "media/CMSampleBufferExtension.h"
#include "media/OvrelClientRecorderLogger.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

using LogLevel = OvrelClientRecorderLogger::LogLevel;

std::shared_ptr<HlsEncoder> HlsEncoder::create(std::int64_t width, std::int64_t height, std::int64_t bitrate,
                                               std::int64_t fps, bool recordInMono, const ns::URL& playlistUrl,
                                               double segmentDuration) {
    media::checkSegmentedEncoderSettings(width, height, fps, segmentDuration, "HlsEncoder");
    auto encoder =
        std::make_shared<HlsEncoder>(width, height, bitrate, fps, recordInMono, playlistUrl, segmentDuration);
    // The writer's callbacks hold the encoder weakly, so the writer is made once the encoder is shared.
    ns::LockGuard guard(encoder->segments.lock);
    encoder->startWriting(encoder->segments.nextSegmentUrl());
    return encoder;
}

HlsEncoder::HlsEncoder(std::int64_t width, std::int64_t height, std::int64_t bitrate, std::int64_t fps,
                       bool recordInMono, const ns::URL& playlistUrl, double segmentDuration)
    : segments(playlistUrl, ".ts", fps, segmentDuration), playlistUrl(playlistUrl) {
    // Key frames are asked for at least every 210 frames, 7 seconds at 30 fps. A split waits for
    // one, so a segment can outlast segmentDuration by about that much.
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
}

// The first call makes the writer; later ones hand that same writer a new URL, so its callbacks
// and queue last for the whole recording. Once stopping or ended, no further segment is opened.
void HlsEncoder::startWriting(const ns::URL& urlTs) {
    if (segments.stopping || segments.hasEnded) {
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
    writerQueue = std::make_unique<dispatch::QueueRole>(writer->reportQueue());
    tsAssetWriter = std::move(writer);
}

bool HlsEncoder::appendBuffer(const CMSampleBufferRef& buffer) {
    ns::LockGuard guard(segments.lock);
    if (!tsAssetWriter) {
        return false;
    }
    // The first five buffers are counted and dropped; the sixth is the first that can go further.
    if (++numReceivedBuffers < 6) {
        return false;
    }
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
    if (pts.value == 0 || !ready(buffer) || segments.hasEnded) {
        return false;
    }
    // Audio is refused until another buffer has set hasStarted, so it cannot open the recording.
    if (isAudio(buffer) && !segments.hasStarted) {
        return false;
    }
    if (!segments.hasStarted) {
        segments.hasStarted = true;
        if (onStart) {
            onStart();
        }
    }
    const CMTime origin = segments.sessionOrigin(pts);
    tsAssetWriter->startSession(origin);
    segments.startTime = origin;
    const bool ok = tsAssetWriter->append(buffer);
    // Only video the writer accepted counts towards a split, and it is counted after the append,
    // so the buffer that triggers the split is handed over before the URL changes.
    if (ok && isVideo(buffer)) {
        determineToSplitToNextFile(buffer);
    }
    return ok;
}

void HlsEncoder::determineToSplitToNextFile(const CMSampleBufferRef& buffer) {
    if (const std::optional<CMTime> accumulated = segments.countTowardsSplit(buffer)) {
        OvrelClientRecorderLogger::log(
            LogLevel::info, "Splitting file from buffer " + shortestRoundTrip(CMTimeGetSeconds(*accumulated)),
            "determineToSplitToNextFile(_:)");
        startWriting(segments.nextSegmentUrl());
    }
}

void HlsEncoder::fragmentFinished(const ns::URL& url, CMTime duration) {
    writerQueue->assertCurrent();
    // The writer gives every fragment that holds media a duration; one without any left no file either.
    if (CMTimeCompare(duration, kCMTimeZero) == 0) {
        return;
    }
    m3u8Generator.appendSegment(M3U8Segment{CMTimeGetSeconds(duration), url.lastPathComponent()});
    // Listed before it is reported: should the process die before the end, every segment the owner heard of is
    // still in the playlist. A segment that cannot be listed is not reported now; the failure ends the
    // recording, and the final playlist gets its chance to list it.
    if (!listingError) {
        try {
            m3u8Generator.generateFileAtURL(playlistUrl, M3U8Generator::Kind::inProgress);
            if (onFragmentWritten) {
                onFragmentWritten(url, duration);
            }
            return;
        } catch (const ns::Error& e) {
            OvrelClientRecorderLogger::log(LogLevel::error, "Could not update the playlist: " + e.description(),
                                           "fragmentFinished(url:duration:)");
            listingError = e.copy();
            if (const std::shared_ptr<TsAssetWriter> writer = currentWriter()) {
                writer->fail(listingError);
            }
        }
    }
    unlisted.emplace_back(url, duration);
}

void HlsEncoder::writeFinalPlaylist() {
    // True once written; false when the disk has no room for it.
    std::optional<M3U8WriteError> noRoom;
    const auto written = [this, &noRoom]() OVREL_REQUIRES(*writerQueue) {
        try {
            m3u8Generator.generateFileAtURL(playlistUrl);
            return true;
        } catch (const M3U8WriteError& e) {
            if (e.code() != ENOSPC && e.code() != EDQUOT) {
                throw;
            }
            noRoom = e;
            return false;
        }
    };
    if (written()) {
        return;
    }
    // The rest of a segment that failed is never reported, and it holds space the playlist needs.
    const std::shared_ptr<TsAssetWriter> writer = currentWriter();
    if (const std::optional<std::string> partial = writer ? writer->unreportedFragment() : std::nullopt) {
        std::error_code ignored;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(*partial, ignored)) &&
            std::filesystem::remove(*partial, ignored) && written()) {
            return;
        }
    }
    // Still no room for a second file: the open playlist's own space takes the final one.
    try {
        m3u8Generator.overwriteFileAtURL(playlistUrl);
    } catch (const M3U8WriteError& e) {
        if (e.code() == ENOENT) {
            throw *noRoom; // there was no open playlist: the full disk is the reason
        }
        throw;
    }
}

std::shared_ptr<TsAssetWriter> HlsEncoder::currentWriter() {
    ns::LockGuard guard(segments.lock);
    return tsAssetWriter;
}

void HlsEncoder::writerFinished(const ns::ErrorPtr& error) {
    writerQueue->assertCurrent();
    {
        ns::LockGuard guard(segments.lock);
        segments.hasEnded = true;
    }
    ns::ErrorPtr result = listingError ? listingError : error;
    try {
        writeFinalPlaylist();
        for (const auto& [url, duration] : unlisted) {
            if (onFragmentWritten) {
                onFragmentWritten(url, duration);
            }
        }
    } catch (const M3U8GeneratorError& e) {
        // No segment: the writer's own failure, when there is one, is the cause to report.
        if (!result) {
            result = e.copy();
        }
    } catch (const ns::Error& e) {
        // The playlist left behind is not the final one: that is the error, and the earlier cause (often the
        // same full disk) is in the log.
        if (result) {
            OvrelClientRecorderLogger::log(LogLevel::error, "Could not write the playlist: " + e.description(),
                                           "writerFinished(error:)");
        }
        result = e.copy();
    }
    segments.releaseFolder();
    if (onFinish) {
        onFinish(result);
    }
}

void HlsEncoder::stopWriting() {
    ns::LockGuard guard(segments.lock);
    if (segments.stopping || segments.hasEnded) {
        return;
    }
    segments.stopping = true;
    if (segments.hasStarted) {
        if (tsAssetWriter) {
            tsAssetWriter->finishWriting();
        } else {
            OvrelClientRecorderLogger::log(LogLevel::warn, "Attempting to stop current asset writer, but it is nil",
                                           "stopWriting()");
        }
        return;
    }
    segments.hasEnded = true;
    segments.releaseFolder();
    if (onFinish) {
        onFinish(nullptr);
    }
}
