#pragma once
// The middle of one recording's capture stack: takes every captured buffer on the stream's media-writer
// queue, ignores what arrives while not recording or paused, re-times what follows a pause so that the
// paused time disappears from the output, runs audio through the internal-audio pipeline when there is one,
// feeds the media encoder and counts every buffer offered to it.
//
// All state belongs to the media-writer queue (its role, mediaWriter_). pause(), resume() and the recording
// switches may be called from any other thread: they hand their change to that queue synchronously. The
// encoder's start callback arrives inside appendBuffer on that queue; its finish and segment callbacks arrive
// on the encoder's threads and touch only the callbacks and, under mediaStatsMutex, the statistics.

#include "ZovovereZuv/MediaStats.h"
#include "media/MediaEncoderProtocol.h"
#include "media/Mutex.h"

#include <CoreMedia/CoreMedia.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/Error.h>
#include <Foundation/Locks.h>
#include <Foundation/QueueRole.h>
#include <Foundation/ThreadSafety.h>
#include <Foundation/URL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class HLSCapture : public std::enable_shared_from_this<HLSCapture> {
public:
    // What one recording's encoder is given at most: frames per second (above what displays refresh at), the
    // side of a picture (the H.264 encoder takes 1 to 16384 pixels) and the average bit rate (x264 takes up to
    // 2,000,000 kbit/s).
    static constexpr std::int64_t maxFrameRate = 240;
    static constexpr std::int64_t maxVideoDimension = 16384;
    static constexpr std::int64_t maxAverageBitRate = 2'000'000'000;

    // Chooses the encoder: HlsEncoder for doNativeHls, MediaEncoderVideoMp4AudioTs otherwise, writing into
    // directory (the playlist is "playlist.m3u8" there). Throws what the encoder's creation throws. A bit rate
    // of 0 or less leaves the quality to the encoder; one above maxAverageBitRate is taken as that.
    // mediaWriterQueue is the queue every buffer is handled on.
    static std::shared_ptr<HLSCapture> create(std::int64_t avgBitRate, std::int64_t fps, std::int64_t width,
                                              std::int64_t height, const ns::URL& directory, double duration,
                                              bool recordInMono, bool doNativeHls,
                                              dispatch::DispatchQueuePtr mediaWriterQueue);
    // With an encoder of the caller's (tests).
    static std::shared_ptr<HLSCapture> create(std::shared_ptr<MediaEncoderProtocol> encoder,
                                              dispatch::DispatchQueuePtr mediaWriterQueue);
    ~HLSCapture();
    HLSCapture(const HLSCapture&) = delete;
    HLSCapture& operator=(const HLSCapture&) = delete;

    // Media-writer queue. The bool is not used.
    void handleSampleBufferOutput(const CMSampleBufferRef& sampleBuffer, bool videoOutputOnly = false);
    // Any thread but the media-writer queue's own blocks may call these (they run inline there).
    void pause();
    void resume();
    // Starts taking buffers, paused or not; a capture that is already recording stays as it is.
    void startRecording(bool paused);
    // Stops taking buffers (the encoder is not told).
    void stopRecording();
    // Whether the recording has an audio output. Without one, the paused time is measured on the video
    // itself (set by the capture session before it starts).
    void setHasAudioOutput(bool hasAudioOutput);
    // Tells the encoder to finish and keeps it alive until it has, even when the capture is released
    // meanwhile: the files of a recording that was let go are finished all the same.
    void stopWriting();

    // The media-writer queue's role, for a caller that asserts it before it reads the state below.
    const dispatch::QueueRole& mediaWriter() const OVREL_RETURN_CAPABILITY(mediaWriter_) { return mediaWriter_; }
    // What the pause re-timing has reached (tests).
    CMTime timeOffset() const OVREL_REQUIRES(mediaWriter_) { return timeOffset_; }
    bool discontinuedTimeOnResume() const OVREL_REQUIRES(mediaWriter_) { return discontinuedTimeOnResume_; }

    std::shared_ptr<MediaEncoderProtocol> mediaEncoder;
    MediaStats mediaStats OVREL_GUARDED_BY(mediaStatsMutex){"HLSCapture"};
    Mutex mediaStatsMutex;

    // Set once before capture starts.
    std::function<void()> onStart;
    std::function<void()> onStop;
    std::function<void(ns::ErrorPtr)> onError;
    std::function<void(const ns::URL&)> onWrite;

    const dispatch::DispatchQueuePtr& mediaWriterQueue() const { return mediaWriter_.queue(); }

private:
    HLSCapture(std::shared_ptr<MediaEncoderProtocol> encoder, dispatch::DispatchQueuePtr mediaWriterQueue);
    void initStart();
    // The buffer to pass on (itself or a re-timed copy), or null when it is withheld.
    CMSampleBufferRef handlePause(const CMSampleBufferRef& sampleBuffer) OVREL_REQUIRES(mediaWriter_);

    static void encoderFinished(const MediaEncoderProtocol* encoder, HLSCapture* capture);
    // Encoders told to stop whose finish has not come yet, kept alive until it does. Never destroyed: an
    // encoder may still finish while the process exits.
    static std::vector<std::shared_ptr<MediaEncoderProtocol>>& finishingEncoders() OVREL_REQUIRES(finishingMutex_);

    dispatch::QueueRole mediaWriter_;
    bool hasStarted_ OVREL_GUARDED_BY(mediaWriter_) = false;
    bool isRecording_ OVREL_GUARDED_BY(mediaWriter_) = false;
    bool paused_ OVREL_GUARDED_BY(mediaWriter_) = false;
    bool discontinuedTimeOnResume_ OVREL_GUARDED_BY(mediaWriter_) = false;
    CMTime timeOffset_ OVREL_GUARDED_BY(mediaWriter_) = CMTimeMake(0, 0);
    CMTime lastVideo_ OVREL_GUARDED_BY(mediaWriter_) = CMTimeMake(0, 0);
    CMTime lastAudio_ OVREL_GUARDED_BY(mediaWriter_) = CMTimeMake(0, 0);
    bool hasAudioOutput_ OVREL_GUARDED_BY(mediaWriter_) = true;
    // The lock of the encoders that are kept until they finish, one for all captures.
    static ns::Lock finishingMutex_;
    bool encoderKept_ OVREL_GUARDED_BY(finishingMutex_) = false;
    bool encoderFinished_ OVREL_GUARDED_BY(finishingMutex_) = false;
};
