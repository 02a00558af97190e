#pragma once
// The MP4 form of recording: video into one MP4 file per segment through an asset writer, audio into one
// transport-stream file per segment through a single TsAssetWriterAudioOnly that lives for the whole recording.
// Files 0.mp4 and 0.audio.ts, 1.mp4 and 1.audio.ts, ... go into the directory of the playlist URL; there is no
// playlist. Only the MP4 files are reported, without duration.
//
// All segments share one timeline: every writing session starts at the recording's first presentation time, so
// segment k begins with about k segment durations of empty time.
//
// Held by std::shared_ptr: the finish of each segment keeps the encoder alive until it has reported.

#include "AVFoundation/AVAssetWriter.h"
#include "AVFoundation/AVVideoSettings.h"
#include "Foundation/DispatchGroup.h"
#include "Foundation/Error.h"
#include "Foundation/ThreadSafety.h"
#include "Foundation/URL.h"
#include "ZovovereZuv/TsAssetWriterAudioOnly.h"
#include "media/MediaEncoderProtocol.h"
#include "media/SegmentedEncoder.h"

#include <CoreMedia/CoreMedia.h>

#include <functional>
#include <memory>

class MediaEncoderVideoMp4AudioTs : public MediaEncoderProtocol,
                                    public std::enable_shared_from_this<MediaEncoderVideoMp4AudioTs> {
public:
    // Settings that would split on every frame or give no picture.
    using ConfigurationError = media::SegmentedEncoderConfigurationError;

    // Throws ConfigurationError for a size of 0 or less, a frame rate of 0 or less, or a segment duration that
    // rounds to less than one second; otherwise the encoder as the initialiser makes it.
    static std::shared_ptr<MediaEncoderVideoMp4AudioTs> create(std::int64_t width, std::int64_t height,
                                                               std::int64_t bitrate, std::int64_t fps,
                                                               bool recordInMono, const ns::URL& playlistUrl,
                                                               double segmentDuration);

    // Opens segment 0 at once; an error doing so is kept and handed to onFinish by stopWriting.
    MediaEncoderVideoMp4AudioTs(std::int64_t width, std::int64_t height, std::int64_t bitrate, std::int64_t fps,
                                bool recordInMono, const ns::URL& playlistUrl, double segmentDuration);

    void stopWriting() override;
    bool appendBuffer(const CMSampleBufferRef& buffer) override;

private:
    void initNextMediaEncoder() OVREL_REQUIRES(segments.lock);
    void startWriting(const ns::URL& baseUrl) OVREL_REQUIRES(segments.lock);
    void createNewWriters(const ns::URL& urlMp4, const ns::URL& urlTs) OVREL_REQUIRES(segments.lock);
    // How a segment's files ended: completed (to be reported), failed to complete, or without a single video
    // frame, in which case neither file is left on disk and nothing is reported (a movie without its track
    // decodes as nothing).
    enum class SegmentEnd { completed, failed, withoutVideo };
    // Finishes the current MP4 and audio files; the handler learns how. The last segment's audio file also
    // takes what the audio encoder still holds.
    void finishWritersAndNotify(
        std::function<void(SegmentEnd, const std::shared_ptr<avf::AVAssetWriter>&)> completionHandler,
        bool last = false) OVREL_REQUIRES(segments.lock);
    // False when the writer of the segment could not start; the encoder has then ended with its error.
    bool startCurrentWriterIfNecessary(CMTime samplePts) OVREL_REQUIRES(segments.lock);
    bool appendVideoBuffer(const CMSampleBufferRef& buffer, CMTime sampleEndTime) OVREL_REQUIRES(segments.lock);
    void determineToSplitToNextFile(const CMSampleBufferRef& buffer) OVREL_REQUIRES(segments.lock);
    void logAssetWriterError() OVREL_REQUIRES(segments.lock);
    // Ends the encoder; onFinish comes once, now or (when it is not set yet) from the later stopWriting.
    void endWithError(ns::ErrorPtr error) OVREL_REQUIRES(segments.lock);
    // Ends the encoder with the error once the open segment is finished: its MP4 file, whole up to where the
    // failure (a full file, a failed audio write) stopped it, is reported first. Every later buffer is refused.
    void endAfterOpenSegment(ns::ErrorPtr error) OVREL_REQUIRES(segments.lock);
    // Calls onFinish unless it has been called already. Lock held; the callback runs under it.
    void reportFinish(ns::ErrorPtr error) OVREL_REQUIRES(segments.lock);
    // reportFinish, at once when no earlier segment is still being finished, otherwise once they all have
    // reported: the owner takes no report of a file after the finish.
    void reportFinishAfterEarlierSegments(ns::ErrorPtr error) OVREL_REQUIRES(segments.lock);

    // Segment base names ("<n>"), the flags, the time origin and the split; its lock is the encoder's lock.
    media::SegmentedEncoderCore segments;
    std::shared_ptr<avf::AVAssetWriter> assetWriter OVREL_GUARDED_BY(segments.lock);
    std::shared_ptr<avf::AVAssetWriterInput> videoInputWriter OVREL_GUARDED_BY(segments.lock);
    CMTime lastAppendedVideoPTS OVREL_GUARDED_BY(segments.lock) = kCMTimeInvalid;
    std::shared_ptr<TsAssetWriterAudioOnly> tsAssetWriter OVREL_GUARDED_BY(segments.lock);
    // The audio file of the current segment, and whether a video frame has been appended to its MP4 file.
    ns::URL segmentUrlTs OVREL_GUARDED_BY(segments.lock);
    bool segmentHasVideo OVREL_GUARDED_BY(segments.lock) = false;
    avf::SettingsDictionary videoOutputSettings;
    avf::SettingsDictionary audioOutputSettings;

    bool finishReported OVREL_GUARDED_BY(segments.lock) = false;
    ns::ErrorPtr earlyError OVREL_GUARDED_BY(segments.lock); // an end before onFinish was set
    // Entered for each split's finish of the previous segment until its handler has run.
    const std::shared_ptr<dispatch::DispatchGroup> earlierSegmentsFinishing =
        std::make_shared<dispatch::DispatchGroup>();
};
