#pragma once
// The transport-stream form of recording: captured buffers to 0.ts, 1.ts, ... of about segmentDuration
// seconds each (split at the next key frame once more video than that was taken), and "playlist.m3u8" beside
// them, written once at the end. Held by std::shared_ptr (the writer's callbacks refer back to it weakly).

#include "AVFoundation/AVVideoSettings.h"
#include "Foundation/Error.h"
#include "Foundation/URL.h"
#include "media/M3U8Generator.h"
#include "media/MediaEncoderProtocol.h"
#include "media/TsAssetWriter.h"

#include <memory>
#include <mutex>
#include <optional>

class HlsEncoder : public MediaEncoderProtocol, public std::enable_shared_from_this<HlsEncoder> {
public:
    // Settings that would split on every frame or give no picture.
    class ConfigurationError : public ns::ErrorCopyable<ConfigurationError> {
    public:
        enum class Case { invalidSize, invalidFrameRate, invalidSegmentDuration };
        ConfigurationError(Case c, std::string value) : case_(c), value_(std::move(value)) {}
        std::string description() const override;
        std::string domain() const override { return "OvrelClientRecorder.HlsEncoder.ConfigurationError"; }
        long code() const override { return static_cast<long>(case_); }

    private:
        Case case_;
        std::string value_;
    };

    // Throws ConfigurationError for a size of 0 or less, a frame rate of 0 or less, or a segment duration that
    // rounds to less than one second.
    static std::shared_ptr<HlsEncoder> create(std::int64_t width, std::int64_t height, std::int64_t bitrate,
                                              std::int64_t fps, bool recordInMono, const ns::URL& playlistUrl,
                                              double segmentDuration);

    void stopWriting() override;
    bool appendBuffer(const CMSampleBufferRef& buffer) override;

    HlsEncoder(std::int64_t width, std::int64_t height, std::int64_t bitrate, std::int64_t fps, bool recordInMono,
               const ns::URL& playlistUrl, double segmentDuration);

private:
    struct URLIterator {
        std::int64_t counter = 0;
        ns::URL directory;
        ns::URL next();
    };

    void startWriting(const ns::URL& urlTs);
    void createTsAssetWriter(const ns::URL& urlTs);
    void determineToSplitToNextFile(const CMSampleBufferRef& buffer);
    void fragmentFinished(const ns::URL& url, CMTime duration);
    void writerFinished(const ns::ErrorPtr& error);

    std::shared_ptr<TsAssetWriter> tsAssetWriter;
    std::int64_t fps = 30;
    M3U8Generator m3u8Generator;
    ns::URL playlistUrl;
    bool hasStarted = false;
    std::optional<CMTime> startTime;
    bool hasEnded = false;
    bool stopping = false;
    std::int64_t numReceivedBuffers = 0;
    avf::SettingsDictionary videoOutputSettings;
    avf::SettingsDictionary audioOutputSettings;
    URLIterator urlIterator;
    CMTime accumulatedSegmentDuration = kCMTimeZero;
    CMTime segmentDuration = kCMTimeInvalid;
    std::recursive_mutex lock;
};
