/*
 * Records video to MP4 files and audio to separate transport stream files, one pair per segment.
 * Buffers enter through appendBuffer, which starts the current writers with the first sample,
 * appends, and after an accepted frame asks whether to split; a split finishes the old pair in the
 * background while a new one opens. State is guarded by segments.lock, which the internal steps
 * expect their caller to hold. The group earlierSegmentsFinishing counts segments still being
 * closed, so that an orderly end is reported after them, while finishReported lets the end be
 * reported once.
 */
#include "ZovovereZuv/MediaEncoderVideoMp4AudioTs.h"

#include "AVFoundation/AVAudioSettings.h"
#include "AVFoundation/AVError.h"
#include "ZovovereZuv/MediaEncoderError.h"
#include "ZovovereZuv/PrintWithPrepend.h"
#include "media/M3U8Generator.h"

#include <Foundation/DispatchGroup.h>
#include <Foundation/DispatchQueue.h>

#include <atomic>
#include <filesystem>

using Status = avf::AVAssetWriterStatus;

namespace {

std::string seconds(CMTime t) {
    return shortestRoundTrip(CMTimeGetSeconds(t));
}

bool isVideoBuffer(const CMSampleBufferRef& buffer) {
    return CMFormatDescriptionGetMediaType(CMSampleBufferGetFormatDescription(buffer)) == kCMMediaType_Video;
}

// What a failed writer that kept no error of its own reports, so that a failure never reads as a clean end.
ns::ErrorPtr errorOf(const std::shared_ptr<avf::AVAssetWriter>& writer) {
    // A null writer is accepted and gives the unknown error too, so callers get a non-null error
    // in every case.
    if (ns::ErrorPtr e = writer ? writer->error() : nullptr) {
        return e;
    }
    return std::make_shared<avf::AVError>(avf::AVErrorUnknown);
}

// Only a regular file; never whatever else the path may name.
void removeRegularFile(const ns::URL& url) {
    std::error_code ignored;
    const std::filesystem::path path(url.path());
    // symlink_status looks at the link itself and not at its target, so a symbolic link is left
    // alone. A missing file or a failed removal is ignored.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored))) {
        std::filesystem::remove(path, ignored);
    }
}

} // namespace

// Settings are checked before anything is built. The object has to live in a shared_ptr, because
// splitting and stopping call shared_from_this.
std::shared_ptr<MediaEncoderVideoMp4AudioTs>
MediaEncoderVideoMp4AudioTs::create(std::int64_t width, std::int64_t height, std::int64_t bitrate, std::int64_t fps,
                                    bool recordInMono, const ns::URL& playlistUrl, double segmentDuration) {
    media::checkSegmentedEncoderSettings(width, height, fps, segmentDuration, "MediaEncoderVideoMp4AudioTs");
    return std::make_shared<MediaEncoderVideoMp4AudioTs>(width, height, bitrate, fps, recordInMono, playlistUrl,
                                                         segmentDuration);
}

MediaEncoderVideoMp4AudioTs::MediaEncoderVideoMp4AudioTs(std::int64_t width, std::int64_t height, std::int64_t bitrate,
                                                         std::int64_t fps, bool recordInMono,
                                                         const ns::URL& playlistUrl, double segmentDuration)
    : segments(playlistUrl, "", fps, segmentDuration) {
    // Both dictionaries must be filled before initNextMediaEncoder runs, since createNewWriters
    // reads them for the first pair.
    videoOutputSettings = {
        {std::string(avf::AVVideoCodecKey), avf::AVVideoCodecH264},
        {std::string(avf::AVVideoWidthKey), width},
        {std::string(avf::AVVideoHeightKey), height},
        {std::string(avf::AVVideoCompressionPropertiesKey),
         avf::SettingsDictionary{
             {std::string(avf::AVVideoAverageBitRateKey), bitrate},
             {std::string(avf::AVVideoExpectedSourceFrameRateKey), fps},
             {std::string(avf::AVVideoMaxKeyFrameIntervalKey), 210},
             {std::string(avf::AVVideoProfileLevelKey), avf::AVVideoProfileLevelH264BaselineAutoLevel},
         }},
    };
    audioOutputSettings = {
        {std::string(avf::AVSampleRateKey), 44100},
        {std::string(avf::AVNumberOfChannelsKey), recordInMono ? 1 : 2},
    };
    ns::LockGuard guard(segments.lock);
    // An error here comes before the owner can have set onFinish; endWithError keeps it in
    // earlyError until stopWriting. No writer exists yet, so startWriting does not reach
    // shared_from_this, which would throw inside a constructor.
    initNextMediaEncoder();
}

// Opens the next segment for the constructor and for a split. An ns::Error thrown on the way ends
// the recording instead of reaching the caller of appendBuffer; it is copied because it must
// outlive the catch block.
void MediaEncoderVideoMp4AudioTs::initNextMediaEncoder() {
    try {
        startWriting(segments.nextSegmentUrl());
    } catch (const ns::Error& error) {
        endWithError(error.copy());
    }
}

void MediaEncoderVideoMp4AudioTs::startWriting(const ns::URL& baseUrl) {
    // Once a stop has begun, no further segment may open.
    if (segments.stopping) {
        return;
    }
    // Both names share one base: "a/b" gives "a/b.mp4" and "a/b.audio.ts".
    const ns::URL urlMp4 = baseUrl.appendingPathExtension("mp4");
    const ns::URL urlTs = baseUrl.appendingPathExtension("audio.ts");
    if (assetWriter && tsAssetWriter) {
        // The address is read now because assetWriter already points to the next segment's writer
        // when the handler runs.
        const ns::URL url = assetWriter->outputURL();
        std::shared_ptr<MediaEncoderVideoMp4AudioTs> self = shared_from_this();
        // Entered before finishing starts, so a stop that comes at any moment from here on sees
        // this segment as pending.
        earlierSegmentsFinishing->enter();
        // The handler holds self, which keeps the encoder alive until the segment is closed. It
        // runs on a global queue, and onFragmentWritten is called without the lock.
        finishWritersAndNotify([self, url](SegmentEnd end, const std::shared_ptr<avf::AVAssetWriter>& writer) {
            if (end == SegmentEnd::completed) {
                if (self->onFragmentWritten) {
                    self->onFragmentWritten(url, kCMTimeInvalid);
                }
            } else if (end == SegmentEnd::failed) {
                // A segment that could not be finished (a full disk, say) ends the recording with its error, at
                // once: every later segment would fail alike. A stop waiting for this segment ends with it too.
                // endWithError reports nothing after the finish has been reported.
                ns::LockGuard guard(self->segments.lock);
                self->endWithError(errorOf(writer));
            }
            // Left last, after the segment has been reported, so that a finish waiting on the
            // group cannot overtake that report.
            self->earlierSegmentsFinishing->leave();
        });
    }
    // Must follow the finishing above, which still works on the old writer and on the audio
    // writer's old file; from here on the members belong to the new segment.
    createNewWriters(urlMp4, urlTs);
}

// Builds the next MP4 writer and points the audio writer at its new file. The members change only
// after the writer has accepted the settings and the input, so a throw from these checks leaves
// the old ones in place.
void MediaEncoderVideoMp4AudioTs::createNewWriters(const ns::URL& urlMp4, const ns::URL& urlTs) {
    auto writer = std::make_shared<avf::AVAssetWriter>(urlMp4, avf::AVFileTypeMPEG4);
    writer->setShouldOptimizeForNetworkUse(true);
    auto input = std::make_shared<avf::AVAssetWriterInput>(avf::AVMediaTypeVideo, videoOutputSettings);
    input->setExpectsMediaDataInRealTime(true);
    if (!writer->canApply(videoOutputSettings, avf::AVMediaTypeVideo)) {
        throw MediaEncoderError(MediaEncoderError::Case::couldNotApplyVideoOutputSettings);
    }
    if (!writer->canAdd(input)) {
        throw MediaEncoderError(MediaEncoderError::Case::couldNotInitAssetWriter);
    }
    writer->add(input);
    assetWriter = std::move(writer);
    videoInputWriter = std::move(input);
    segmentUrlTs = urlTs;
    segmentHasVideo = false;
    // An MP4 writer serves a single file and is replaced each time, while one audio writer lives
    // through the whole recording. The failure handler that appendBuffer sets on it once therefore
    // stays in force for later segments.
    if (tsAssetWriter) {
        tsAssetWriter->setUrl(urlTs);
    } else {
        tsAssetWriter = std::make_shared<TsAssetWriterAudioOnly>(urlTs, audioOutputSettings);
    }
}

// Closes both files of the current segment and calls the handler on a global queue when both are
// done. Without a full pair of writers it returns and the handler is not called. The members are
// left as they are; the caller replaces them or ends the recording.
void MediaEncoderVideoMp4AudioTs::finishWritersAndNotify(
    std::function<void(SegmentEnd, const std::shared_ptr<avf::AVAssetWriter>&)> completionHandler, bool last) {
    if (!assetWriter || !tsAssetWriter) {
        return;
    }
    std::shared_ptr<avf::AVAssetWriter> writer = assetWriter;
    auto group = std::make_shared<dispatch::DispatchGroup>();
    if (!segmentHasVideo) {
        // Audio alone started this segment (the stop came before its first frame): its MP4 file would hold no
        // stream, and its audio file would belong to no reported segment.
        writer->cancelWriting();
        group->enter();
        // The audio file is removed only when its writer has finished with it, and the handler
        // waits for the removal.
        tsAssetWriter->finishWriting([group, urlTs = segmentUrlTs] {
            removeRegularFile(urlTs);
            group->leave();
        });
        group->notify(dispatch::DispatchQueue::global(), [group, writer, handler = std::move(completionHandler)] {
            handler(SegmentEnd::withoutVideo, writer);
        });
        return;
    }
    const ns::URL url = writer->outputURL();
    // Shared by two closures that outlive this call and may run on different threads, hence a
    // shared_ptr to an atomic.
    auto completed = std::make_shared<std::atomic<bool>>(false);
    // One entry for each file. The count goes from 2 to 0 in whichever order they finish, and the
    // handler then runs once.
    group->enter();
    group->enter();
    writer->finishWriting([writer, url, completed, group] {
        if (writer->status() == Status::failed) {
            printWithPrepend("Couldn't finish writing to: " + url.absoluteString(),
                             "finishWritersAndNotify(completionHandler:)");
            if (ns::ErrorPtr error = writer->error()) {
                printErr(*error);
            }
        } else {
            completed->store(true);
        }
        group->leave();
    });
    tsAssetWriter->finishWriting([group] { group->leave(); }, last);
    group->notify(
        dispatch::DispatchQueue::global(),
        [group, writer, completed, handler = std::move(completionHandler)] {
            // The result rests on the MP4 writer alone, since the audio writer's finish passes
            // none; its write failures arrive through setOnWriteFailure.
            handler(completed->load() ? SegmentEnd::completed : SegmentEnd::failed, writer);
        });
}

// Takes video and audio buffers alike and returns whether the buffer was accepted. The lock is
// held throughout, so appending, splitting and stopping cannot overlap, and onStart also runs
// under it.
bool MediaEncoderVideoMp4AudioTs::appendBuffer(const CMSampleBufferRef& buffer) {
    ns::LockGuard guard(segments.lock);
    if (!assetWriter || segments.hasEnded) {
        return false;
    }
    const bool video = isVideoBuffer(buffer);
    // A recording begins with video: audio that comes before the first video buffer is refused,
    // and neither starts the recording nor calls onStart.
    if (!video && !segments.hasStarted) {
        return false;
    }
    if (!segments.hasStarted) {
        segments.hasStarted = true;
        // The audio file's first failed write ends the recording with it, as the video's does.
        tsAssetWriter->setOnWriteFailure([weak = weak_from_this()](const ns::ErrorPtr& error) {
            if (auto self = weak.lock()) {
                ns::LockGuard guard(self->segments.lock);
                self->endAfterOpenSegment(error);
            }
        });
        if (onStart) {
            onStart();
        }
    }
    // A buffer whose data is not ready is skipped but counts as accepted, so the caller does not
    // see a failure.
    if (!CMSampleBufferDataIsReady(buffer)) {
        return true;
    }
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
    const CMTime end = CMTimeAdd(pts, CMSampleBufferGetDuration(buffer));
    if (!startCurrentWriterIfNecessary(pts)) {
        return false;
    }
    if (video) {
        const bool ok = appendVideoBuffer(buffer, end);
        if (ok) {
            // The split is decided after the append, so the frame that fills a segment still
            // belongs to it, and the next sample opens the new one.
            determineToSplitToNextFile(buffer);
        }
        return ok;
    }
    return tsAssetWriter->append(buffer);
}

bool MediaEncoderVideoMp4AudioTs::startCurrentWriterIfNecessary(CMTime samplePts) {
    if (!assetWriter) {
        printWithPrepend("Unexpected state: no asset writer set.", "startCurrentWriterIfNecessary(samplePts:)");
        return true;
    }
    // Unknown means not started yet, so the rest runs for the first sample of a segment, be it
    // audio or video.
    if (assetWriter->status() != Status::unknown) {
        return true;
    }
    const CMTime t = segments.sessionOrigin(samplePts);
    // A writer that cannot start would refuse every frame of its segment: that ends the recording.
    if (!assetWriter->startWriting()) {
        logAssetWriterError();
        endWithError(errorOf(assetWriter));
        return false;
    }
    // Both files get the same origin, which keeps sound and picture of a segment on one time line.
    assetWriter->startSession(t);
    tsAssetWriter->startSession(t);
    segments.startTime = t;
    return true;
}

// Appends one frame if its time moves forward and the input can take it. A false result drops the
// frame; the recording goes on unless one of the branches below ends it. The end time serves only
// the failure message.
bool MediaEncoderVideoMp4AudioTs::appendVideoBuffer(const CMSampleBufferRef& buffer, CMTime sampleEndTime) {
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
    // The last time is not reset at a split, so the order holds across segments. After a frame at
    // 2.0 s another at 2.0 s is discarded, with a difference of 0, and one at 2.04 s passes. The
    // check is skipped while no valid time is stored.
    if (CMTIME_IS_VALID(lastAppendedVideoPTS) && CMTimeCompare(pts, lastAppendedVideoPTS) <= 0) {
        printWithPrepend("discarding frame with non-increasing PTS: " + seconds(pts) +
                             " <= " + seconds(lastAppendedVideoPTS) +
                             ", \U0001D6FFt=" + seconds(CMTimeSubtract(pts, lastAppendedVideoPTS)),
                         "appendVideoBuffer(_:sampleEndTime:)");
        return false;
    }
    // Input comes in real time, so a frame that finds the input busy is dropped rather than waited
    // for.
    if (!videoInputWriter || !videoInputWriter->isReadyForMoreMediaData()) {
        // A writer that completed its file by itself reached the file-size limit (its error says so).
        if (assetWriter && assetWriter->status() == Status::completed) {
            if (ns::ErrorPtr error = assetWriter->error()) {
                endAfterOpenSegment(std::move(error));
            }
        }
        return false;
    }
    if (videoInputWriter->append(buffer)) {
        // Moves only after a successful append, so a refused frame does not raise the limit for
        // the next one.
        lastAppendedVideoPTS = pts;
        // From here on the segment is worth keeping: finishWritersAndNotify finishes its files
        // instead of discarding them.
        segmentHasVideo = true;
        return true;
    }
    printWithPrepend("video append failed! " + seconds(sampleEndTime), "appendVideoBuffer(_:sampleEndTime:)");
    logAssetWriterError();
    // A failed writer takes nothing more: the recording ends with its error.
    if (assetWriter->status() == Status::failed) {
        endWithError(errorOf(assetWriter));
    }
    return false;
}

void MediaEncoderVideoMp4AudioTs::logAssetWriterError() {
    if (assetWriter && assetWriter->status() == Status::failed) {
        if (ns::ErrorPtr error = assetWriter->error()) {
            printErr(*error);
        }
    }
}

void MediaEncoderVideoMp4AudioTs::determineToSplitToNextFile(const CMSampleBufferRef& buffer) {
    // An empty result means the segment goes on; a value is the accumulated time at which it is
    // cut.
    if (const std::optional<CMTime> accumulated = segments.countTowardsSplit(buffer)) {
        printWithPrepend("Splitting file from buffer " + seconds(*accumulated), "determineToSplitToNextFile(_:)");
        initNextMediaEncoder();
    }
}

// Ends the recording with an error but first saves the open segment: its files are finished and
// reported, then the error is, after the segments before it.
void MediaEncoderVideoMp4AudioTs::endAfterOpenSegment(ns::ErrorPtr error) {
    if (segments.hasEnded) {
        return;
    }
    const Status status = assetWriter ? assetWriter->status() : Status::unknown;
    // In the other states there is no open file to save, so the error is reported at once.
    if (status != Status::writing && status != Status::completed) {
        endWithError(std::move(error));
        return;
    }
    // Set before the files are closed, so that appendBuffer refuses further buffers and a second
    // failure returns at the top.
    segments.hasEnded = true;
    const ns::URL url = assetWriter->outputURL();
    std::shared_ptr<MediaEncoderVideoMp4AudioTs> self = shared_from_this();
    earlierSegmentsFinishing->enter();
    finishWritersAndNotify(
        [self, url, error = std::move(error)](SegmentEnd end, const std::shared_ptr<avf::AVAssetWriter>&) mutable {
            if (end == SegmentEnd::completed && self->onFragmentWritten) {
                self->onFragmentWritten(url, kCMTimeInvalid);
            }
            // This segment's own entry is given back first, so the wait that follows counts only
            // other segments.
            self->earlierSegmentsFinishing->leave();
            ns::LockGuard guard(self->segments.lock);
            self->reportFinishAfterEarlierSegments(std::move(error));
        },
        true);
}

// Ends the recording at once, without waiting for segments still being finished. While onFinish is
// unset, the first error is kept for stopWriting and later ones do not replace it.
void MediaEncoderVideoMp4AudioTs::endWithError(ns::ErrorPtr error) {
    segments.hasEnded = true;
    if (!onFinish) {
        if (!finishReported && !earlyError) {
            earlyError = std::move(error);
        }
        return;
    }
    reportFinish(std::move(error));
}

// Passes the end on once: the first caller wins and later errors are dropped. The folder is
// released before onFinish is called, and also when no onFinish is set.
void MediaEncoderVideoMp4AudioTs::reportFinish(ns::ErrorPtr error) {
    if (finishReported) {
        return;
    }
    finishReported = true;
    segments.releaseFolder();
    if (onFinish) {
        onFinish(std::move(error));
    }
}

void MediaEncoderVideoMp4AudioTs::reportFinishAfterEarlierSegments(ns::ErrorPtr error) {
    // A wait until now only asks whether the group is empty and does not block. Blocking here
    // could deadlock: the caller holds the lock, and the handler of a failed segment needs it
    // before it can leave the group.
    if (earlierSegmentsFinishing->wait(dispatch::DispatchTime::now()) == dispatch::DispatchTimeoutResult::success) {
        reportFinish(std::move(error));
        return;
    }
    earlierSegmentsFinishing->notify(dispatch::DispatchQueue::global(),
                                     [self = shared_from_this(), error = std::move(error)]() mutable {
                                         ns::LockGuard guard(self->segments.lock);
                                         self->reportFinish(std::move(error));
                                     });
}

// Ends the recording on request. What is left to do depends on the state of the current writer; a
// repeated call finds stopping set and has no further effect, apart from handing over an early
// error.
void MediaEncoderVideoMp4AudioTs::stopWriting() {
    ns::LockGuard guard(segments.lock);
    if (segments.stopping || segments.hasEnded) {
        // An end that came before onFinish was set is reported now.
        if (segments.hasEnded && earlyError) {
            reportFinish(std::move(earlyError));
            earlyError.reset();
        }
        return;
    }
    segments.stopping = true;
    // No buffer has started the recording, so there is no segment to finish or to wait for.
    if (!segments.hasStarted) {
        segments.hasEnded = true;
        reportFinish(nullptr);
        return;
    }
    if (!assetWriter) {
        printWithPrepend("Attempting to stop current asset writer, but it is nil", "stopWriting()");
        return;
    }
    switch (assetWriter->status()) {
    case Status::writing: {
        const ns::URL url = assetWriter->outputURL();
        std::shared_ptr<MediaEncoderVideoMp4AudioTs> self = shared_from_this();
        // hasEnded stays false until this segment is closed; stopping alone keeps a new segment
        // from opening in the meantime.
        finishWritersAndNotify([self, url](SegmentEnd end, const std::shared_ptr<avf::AVAssetWriter>& writer) {
            // The previous segment, when it is still being finished, reports first.
            self->earlierSegmentsFinishing->notify(dispatch::DispatchQueue::global(), [self, url, end, writer] {
                bool first;
                {
                    ns::LockGuard guard(self->segments.lock);
                    self->segments.hasEnded = true;
                    // An earlier segment may have failed and reported the end already. Then first
                    // is false: the last file is still reported if it completed, but onFinish is
                    // not called again.
                    first = !self->finishReported;
                    self->finishReported = true;
                }
                // The lock has been released by now, so these callbacks run without it, unlike the
                // one in reportFinish.
                if (end == SegmentEnd::completed && self->onFragmentWritten) {
                    self->onFragmentWritten(url, kCMTimeInvalid);
                }
                if (first) {
                    self->segments.releaseFolder();
                }
                // A last file that could not be finished ends the recording with its error, not as a clean stop.
                if (first && self->onFinish) {
                    self->onFinish(end == SegmentEnd::failed ? errorOf(writer) : nullptr);
                }
            });
        }, true);
        break;
    }
    // The writer has had no sample yet, as when the stop comes right after a split. It is
    // cancelled, but the segment before it may still be closing, so the finish waits for that one.
    case Status::unknown:
        assetWriter->cancelWriting();
        segments.hasEnded = true;
        reportFinishAfterEarlierSegments(nullptr);
        break;
    case Status::failed:
        segments.hasEnded = true;
        reportFinishAfterEarlierSegments(errorOf(assetWriter));
        break;
    case Status::completed:
    case Status::cancelled:
        segments.hasEnded = true;
        reportFinishAfterEarlierSegments(nullptr);
        break;
    }
}
