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
#include "Foundation/Error.h"
#include "Foundation/URL.h"
#include "ZovovereZuv/TsAssetWriterAudioOnly.h"
#include "media/MediaEncoderProtocol.h"

#include <CoreMedia/CoreMedia.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class MediaEncoderVideoMp4AudioTs : public MediaEncoderProtocol,
                                    public std::enable_shared_from_this<MediaEncoderVideoMp4AudioTs> {
public:
    // Opens segment 0 at once; an error doing so is kept and handed to onFinish by stopWriting.
    MediaEncoderVideoMp4AudioTs(std::int64_t width, std::int64_t height, std::int64_t bitrate, std::int64_t fps,
                                bool recordInMono, const ns::URL& playlistUrl, double segmentDuration);

    void stopWriting() override;
    bool appendBuffer(const CMSampleBufferRef& buffer) override;

private:
    // Base URLs of the segments, without extension: <directory>/0, <directory>/1, ...
    struct URLIterator {
        std::int64_t counter = 0;
        ns::URL directory;
        ns::URL next();
    };

    void initNextMediaEncoder();
    void startWriting(const ns::URL& baseUrl);
    void createNewWriters(const ns::URL& urlMp4, const ns::URL& urlTs);
    // Finishes the current MP4 and audio files; the handler learns whether the MP4 file was completed.
    void finishWritersAndNotify(
        std::function<void(bool completed, const std::shared_ptr<avf::AVAssetWriter>&)> completionHandler);
    // False when the writer of the segment could not start; the encoder has then ended with its error.
    bool startCurrentWriterIfNecessary(CMTime samplePts);
    bool appendVideoBuffer(const CMSampleBufferRef& buffer, CMTime sampleEndTime);
    void determineToSplitToNextFile(const CMSampleBufferRef& buffer);
    void logAssetWriterError();
    // Ends the encoder; onFinish comes once, now or (when it is not set yet) from the later stopWriting.
    void endWithError(ns::ErrorPtr error);
    // Calls onFinish unless it has been called already. Lock held; the callback runs under it.
    void reportFinish(ns::ErrorPtr error);

    std::shared_ptr<avf::AVAssetWriter> assetWriter;
    std::shared_ptr<avf::AVAssetWriterInput> videoInputWriter;
    CMTime lastAppendedVideoPTS = kCMTimeInvalid;
    std::int64_t fps = 30;
    std::shared_ptr<TsAssetWriterAudioOnly> tsAssetWriter;
    bool hasStarted = false;
    std::optional<CMTime> startTime;
    bool hasEnded = false;
    bool stopping = false;
    avf::SettingsDictionary videoOutputSettings;
    avf::SettingsDictionary audioOutputSettings;
    URLIterator urlIterator;
    CMTime accumulatedSegmentDuration = kCMTimeZero;
    CMTime segmentDuration = kCMTimeInvalid;

    std::recursive_mutex lock;
    bool finishReported = false;
    ns::ErrorPtr earlyError; // an end before onFinish was set
};
