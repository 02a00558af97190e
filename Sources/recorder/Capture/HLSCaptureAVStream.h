#pragma once
// The platform capture session of one recording. It connects the video input (a screen input or a camera's
// device input) and an optional audio input to two sample-buffer outputs, moves every captured buffer from
// the delivery queue onto its serial media-writer queue, where its HLSCapture handles it, keeps audio back
// until the session has announced the format of this session's own audio port, and times the per-buffer
// work.
//
// The media-writer queue is bounded for video by time and by bytes, whatever the frame rate: while the
// waiting video spans a second of capture time, or a further frame would take its pixels beyond
// maxQueuedVideoBytes, video frames are dropped at delivery, counted as dropped in the capture's statistics
// and logged at most once per second. One frame may always wait, however large. Audio is never dropped there.
//
// Create, start, stop and pause on one thread (the main thread in the program). Held by std::shared_ptr;
// the queued blocks hold it weakly, and no release waits on the queue it runs on. What belongs to the delivery
// queue or the media-writer queue is guarded by that queue's role (delivery_, mediaWriter_).

#include "recorder/Capture/HLSCapture.h"

#include "ZovovereZuv/Benchmark.h"

#include <AVFoundation/AVCaptureInput.h>
#include <AVFoundation/AVCaptureOutput.h>
#include <AVFoundation/AVCaptureSession.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/NotificationCenter.h>
#include <Foundation/QueueRole.h>
#include <Foundation/URL.h>

#include "media/Mutex.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class HLSCaptureAVStream : public avf::AVCaptureVideoDataOutputSampleBufferDelegate,
                           public avf::AVCaptureAudioDataOutputSampleBufferDelegate,
                           public std::enable_shared_from_this<HLSCaptureAVStream> {
public:
    // audioInput may be null. duration is not used: every recording has 5 s segments. Throws what creating
    // the capture throws; set-up errors of the session are only logged.
    static std::shared_ptr<HLSCaptureAVStream> create(avf::AVCaptureInputRef audioInput,
                                                      avf::AVCaptureInputRef videoInput, bool camOnly,
                                                      std::int64_t avgBitRate, std::int64_t fps, std::int64_t width,
                                                      std::int64_t height, const ns::URL& directory, double duration,
                                                      bool recordInMono, bool doNativeHls);
    // The same around an encoder of the caller's (tests).
    static std::shared_ptr<HLSCaptureAVStream> create(avf::AVCaptureInputRef audioInput,
                                                      avf::AVCaptureInputRef videoInput, bool camOnly,
                                                      std::int64_t width, std::int64_t height,
                                                      std::shared_ptr<MediaEncoderProtocol> encoder);
    ~HLSCaptureAVStream() override;
    HLSCaptureAVStream(const HLSCaptureAVStream&) = delete;
    HLSCaptureAVStream& operator=(const HLSCaptureAVStream&) = delete;

    // Returns once the session is running.
    void start(bool initiallyPaused);
    // Returns at once; the session stops and the encoder finishes later, on the session queue.
    void stop();
    void pause();

    // Delivery queue (sharedAudioVideoCaptureQueue).
    void captureOutputDidOutput(const avf::AVCaptureOutputRef& output, const CMSampleBufferRef& sampleBuffer,
                                const avf::AVCaptureConnectionRef& connection) override;
    void captureOutputDidDrop(const avf::AVCaptureOutputRef& output, const CMSampleBufferRef& sampleBuffer,
                              const avf::AVCaptureConnectionRef& connection) override;

    std::shared_ptr<HLSCapture> capture;
    // The audio gate, on the media-writer queue: whether this session's audio port has announced its format,
    // and its announcement (a second one is only logged).
    bool audioPortFormatDescriptionNotificationHasArrived() const;
    void audioPortFormatDescriptionDidChange(const std::string& format);
    avf::AVCaptureSessionRef session;
    // Set by the set-up on the session queue, read after it.
    std::shared_ptr<avf::AVCaptureAudioDataOutput> audioOutput;
    std::shared_ptr<avf::AVCaptureVideoDataOutput> videoOutput;
    avf::AVCaptureInputRef audioInput;
    avf::AVCaptureInputRef videoInput;
    bool camOnly = false;
    std::int64_t width = 0;
    std::int64_t height = 0;

    const dispatch::DispatchQueuePtr& sharedAudioVideoCaptureQueue() const { return delivery_.queue(); }
    const dispatch::DispatchQueuePtr& mediaWriterQueue() const { return mediaWriter_.queue(); }
    dispatch::DispatchQueuePtr sessionQueue;

    // The most capture time and pixel bytes of video that may wait on the media-writer queue.
    static constexpr CMTime maxQueuedVideoTime{1, 1, kCMTimeFlags_Valid, 0};
    static constexpr std::size_t maxQueuedVideoBytes = std::size_t(32) << 20;

    // Video frames waiting on the media-writer queue, and the bytes of their pixels.
    std::int64_t queuedVideoFrames() OVREL_EXCLUDES(queuedVideoMutex_);
    std::size_t queuedVideoBytes() OVREL_EXCLUDES(queuedVideoMutex_);

private:
    HLSCaptureAVStream(avf::AVCaptureInputRef audioInput, avf::AVCaptureInputRef videoInput, bool camOnly,
                       std::int64_t width, std::int64_t height);
    void setup();
    void doSetup();
    void mediaWriterQueueCaptureOutput(const avf::AVCaptureOutputRef& output, const CMSampleBufferRef& sampleBuffer,
                                       const avf::AVCaptureConnectionRef& connection);
    void processSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    void observePortFormat();
    // Delivery queue: whether the frame may wait on the media-writer queue, noting it there when it may.
    bool enqueueVideoFrame(const CMSampleBufferRef& sampleBuffer) OVREL_EXCLUDES(queuedVideoMutex_);
    // Media-writer queue: the oldest waiting frame is being handled.
    void dequeueVideoFrame() OVREL_EXCLUDES(queuedVideoMutex_);
    // Delivery queue: counts a frame dropped because the media-writer queue is full, logging once a second.
    void dropQueuedVideoFrame(const CMSampleBufferRef& sampleBuffer) OVREL_REQUIRES(delivery_);

    struct QueuedVideoFrame {
        CMTime time; // of capture
        std::size_t bytes;
    };

    // sharedAudioVideoCaptureQueue, where the outputs deliver.
    dispatch::QueueRole delivery_;
    dispatch::QueueRole mediaWriter_;

    bool audioPortFormatDescriptionNotificationHasArrived_ OVREL_GUARDED_BY(mediaWriter_) = false;
    Benchmark benchmarkMediaQueue_ OVREL_GUARDED_BY(mediaWriter_){"CaptureMediaQueue", 5.0};
    Benchmark benchmarkCaptureQueueAudio_ OVREL_GUARDED_BY(mediaWriter_){"CaptureQueueAudio", 5.0};
    Benchmark benchmarkCaptureQueueVideo_ OVREL_GUARDED_BY(mediaWriter_){"CaptureQueueVideo", 5.0};

    ns::NotificationCenter::ObserverToken portFormatObserver_;
    Mutex queuedVideoMutex_;
    std::deque<QueuedVideoFrame> queuedVideo_ OVREL_GUARDED_BY(queuedVideoMutex_);
    std::size_t queuedVideoBytes_ OVREL_GUARDED_BY(queuedVideoMutex_) = 0;
    std::int64_t droppedSinceLog_ OVREL_GUARDED_BY(delivery_) = 0;
    double lastDropLog_ OVREL_GUARDED_BY(delivery_) = -1;
};
