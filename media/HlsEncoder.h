#pragma once
// The transport-stream form of recording: captured buffers to 0.ts, 1.ts, ... of about segmentDuration
// seconds each (split at the next key frame once more video than that was taken), and "playlist.m3u8" beside
// them, written once at the end. Held by std::shared_ptr (the writer's callbacks refer back to it weakly).

#include "AVFoundation/AVVideoSettings.h"
#include "Foundation/Error.h"
#include "Foundation/QueueRole.h"
#include "Foundation/ThreadSafety.h"
#include "Foundation/URL.h"
#include "media/M3U8Generator.h"
#include "media/MediaEncoderProtocol.h"
#include "media/SegmentedEncoder.h"
#include "media/TsAssetWriter.h"

#include <memory>
#include <utility>
#include <vector>

class HlsEncoder : public MediaEncoderProtocol, public std::enable_shared_from_this<HlsEncoder> {
public:
    // Settings that would split on every frame or give no picture.
    using ConfigurationError = media::SegmentedEncoderConfigurationError;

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
    void startWriting(const ns::URL& urlTs) OVREL_REQUIRES(segments.lock);
    void createTsAssetWriter(const ns::URL& urlTs) OVREL_REQUIRES(segments.lock);
    void determineToSplitToNextFile(const CMSampleBufferRef& buffer) OVREL_REQUIRES(segments.lock);
    // On the writer's callback queue, as is writerFinished; both assert it.
    void fragmentFinished(const ns::URL& url, CMTime duration);
    void writerFinished(const ns::ErrorPtr& error) OVREL_EXCLUDES(segments.lock);
    std::shared_ptr<TsAssetWriter> currentWriter() OVREL_EXCLUDES(segments.lock);
    // The final playlist; when the disk is full, the unreported rest of a failed segment makes room for it.
    // Throws as M3U8Generator::generateFileAtURL.
    void writeFinalPlaylist() OVREL_REQUIRES(*writerQueue) OVREL_EXCLUDES(segments.lock);

    // Segment names ("<n>.ts"), the flags, the time origin and the split; its lock is the encoder's lock.
    media::SegmentedEncoderCore segments;
    std::shared_ptr<TsAssetWriter> tsAssetWriter OVREL_GUARDED_BY(segments.lock);
    // The role of the writer's callback queue; set with the writer, before it can report anything.
    std::unique_ptr<dispatch::QueueRole> writerQueue;
    // Touched only on the writer's callback queue, which is serial.
    M3U8Generator m3u8Generator OVREL_GUARDED_BY(*writerQueue);
    // The first listing that failed: it ends the recording, and no later segment is reported before the final
    // playlist lists it.
    ns::ErrorPtr listingError OVREL_GUARDED_BY(*writerQueue);
    // Finished segments not reported for want of a listing.
    std::vector<std::pair<ns::URL, CMTime>> unlisted OVREL_GUARDED_BY(*writerQueue);
    ns::URL playlistUrl;
    std::int64_t numReceivedBuffers OVREL_GUARDED_BY(segments.lock) = 0;
    avf::SettingsDictionary videoOutputSettings;
    avf::SettingsDictionary audioOutputSettings;
};
