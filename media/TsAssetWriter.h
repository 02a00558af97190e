#pragma once
// PCM audio and raw video sample buffers to a sequence of transport-stream fragment files. Video is encoded on
// the appending thread; AAC encoding, multiplexing and file writing run on mediaQueue; fragment reports and the
// end go to callbackQueue. After setUrl the writer switches file at the next key frame, which it forces.
// Held by std::shared_ptr (its encoder callbacks refer back to it weakly).

#include "AVFoundation/AVAssetWriterStatus.h"
#include "AVFoundation/AVVideoSettings.h"
#include "Foundation/DispatchQueue.h"
#include "Foundation/Error.h"
#include "Foundation/Locks.h"
#include "Foundation/QueueRole.h"
#include "Foundation/ThreadSafety.h"
#include "Foundation/URL.h"
#include "media/AacEncoderProtocol.h"
#include "media/FileWriter.h"
#include "media/H264Encoder.h"
#include "media/Mutex.h"
#include "media/Synchronized.h"
#include "media/TsMuxer.h"

#include <CoreMedia/CoreMedia.h>

#include <deque>

#include <functional>
#include <memory>
#include <optional>

class TsAssetWriter : public std::enable_shared_from_this<TsAssetWriter> {
public:
    // Throws AacEncoderAudioToolbox::ConfigurationError for audio settings no AAC stream can carry.
    TsAssetWriter(const ns::URL& urlTs, std::optional<avf::SettingsDictionary> videoOutputSettings,
                  const avf::SettingsDictionary& audioOutputSettings);
    ~TsAssetWriter();
    TsAssetWriter(const TsAssetWriter&) = delete;
    TsAssetWriter& operator=(const TsAssetWriter&) = delete;

    std::function<void(ns::ErrorPtr)> onFinish;
    std::function<void(const ns::URL&, CMTime)> onFragmentFinished;

    void startSession(CMTime atSourceTime);
    bool append(const CMSampleBufferRef& buffer);
    void setUrl(const ns::URL& url);
    void finishWriting();

    // Ends the writer with the owner's error, as a failed write would (status failed, onFinish(error) once, the
    // current fragment not reported); nothing once the writer has completed or failed. Not logged: the owner
    // says why.
    void fail(ns::ErrorPtr error);
    // After the failure: the fragment file this writer had written into and never reported (it holds what was
    // written before the failure), for the owner to keep or remove. None when there is no such file.
    std::optional<std::string> unreportedFragment() OVREL_EXCLUDES(mutexStatus);

    avf::AVAssetWriterStatus status() OVREL_EXCLUDES(mutexStatus);
    // The serial queue of onFragmentFinished and onFinish.
    const std::shared_ptr<dispatch::DispatchQueue>& reportQueue() const { return callbackQueue; }
    ns::ErrorPtr error() OVREL_EXCLUDES(mutexStatus);

private:
    bool appendVideo(const CMSampleBufferRef& buffer) OVREL_EXCLUDES(appendMutex);
    // Of those below that run on mediaQueue, the ones its blocks call assert its role and the rest require it.
    // `requestsBefore`: how many fragments setUrl had asked for when the buffer was appended.
    void appendAudio(const CMSampleBufferRef& buffer, std::uint64_t requestsBefore);
    std::shared_ptr<H264Encoder> createH264Encoder() OVREL_REQUIRES(appendMutex);
    void writeEncodedFrame(std::vector<std::uint8_t> bytes, bool isKeyFrame, CMTime pts, CMTime duration);
    // False when closing the fragment failed the writer: nothing more may be written.
    bool rotateFragmentIfNecessary(bool isVideo, bool isKeyFrame, CMTime pts, std::uint64_t requestsBefore)
        OVREL_REQUIRES(mediaQueue);
    void finishCurrentFragment() OVREL_REQUIRES(mediaQueue);
    void forgetFragmentBounds() OVREL_REQUIRES(mediaQueue);
    // Media from `start` to `end` is now in the current fragment's file.
    void countMedia(CMTime start, CMTime end, bool video) OVREL_REQUIRES(mediaQueue);
    void removeFileIfNothingWritten() OVREL_REQUIRES(mediaQueue);
    // False when the write failed (the writer has then failed).
    bool write(const std::vector<std::uint8_t>& bytes) OVREL_REQUIRES(mediaQueue);
    // Muxes and writes audio packets into the current fragment, after a rotation that they may start.
    void writeAudioPackets(const std::vector<AacEncoderProtocol::Packet>& packets, bool mayRotate,
                           std::uint64_t requestsBefore) OVREL_REQUIRES(mediaQueue);
    void setErrorAndFinishIfNecessary(const ns::ErrorPtr& error, bool logged = true) OVREL_REQUIRES(mediaQueue)
        OVREL_EXCLUDES(mutexStatus);
    // The last step of finishWriting, on mediaQueue.
    void finishOnMediaQueue() OVREL_EXCLUDES(mutexStatus);

    std::unique_ptr<AacEncoderProtocol> aacEncoder OVREL_GUARDED_BY(mediaQueue);
    // Created on the appending thread and drained by finishWriting on another: handed over under a lock.
    std::shared_ptr<H264Encoder> h264Encoder OVREL_GUARDED_BY(h264EncoderMutex);
    ns::Lock h264EncoderMutex;
    bool h264CreationErrorLogged OVREL_GUARDED_BY(appendMutex) = false;
    avf::SettingsDictionary videoOutputSettings; // set by the constructor, read only afterwards
    media::TsMuxer tsMuxer OVREL_GUARDED_BY(mediaQueue);
    std::unique_ptr<FileWriter> fileWriterTs OVREL_GUARDED_BY(mediaQueue);
    std::optional<CMTime> startTime; // the appending thread's
    Synchronized<bool> isVideoPresent{false};
    // The fragments asked for by setUrl, oldest first. Each is opened by the key frame forced for it (or, without
    // video, by the first audio buffer appended after the request): older media still on its way to mediaQueue
    // must not open it, and a second request made before the first was resolved must not replace it.
    struct PendingFragment {
        ns::URL url;
        std::uint64_t sequence = 0;        // requests made before this one
        std::optional<CMTime> keyFramePts; // the forced key frame's time, once the encoder took it
    };
    std::deque<PendingFragment> newUrl OVREL_GUARDED_BY(newUrlMutex);
    std::uint64_t fragmentsRequested OVREL_GUARDED_BY(newUrlMutex) = 0;
    ns::Lock newUrlMutex;
    std::optional<CMTime> fragmentFirstTimeStamp OVREL_GUARDED_BY(mediaQueue);
    std::optional<CMTime> fragmentLastTimeStamp OVREL_GUARDED_BY(mediaQueue);
    // What was written into the current fragment: the earliest start and latest end of its frames (the key frame
    // that opened it included) and AAC packets. None while it holds nothing.
    std::optional<CMTime> fragmentMediaStart OVREL_GUARDED_BY(mediaQueue);
    std::optional<CMTime> fragmentMediaEnd OVREL_GUARDED_BY(mediaQueue);
    bool fragmentHoldsVideo OVREL_GUARDED_BY(mediaQueue) = false;
    // How long the last frame written lasts, for a fragment that holds nothing but it.
    CMTime lastFrameInterval OVREL_GUARDED_BY(mediaQueue) = kCMTimeInvalid;
    std::optional<CMTime> lastFramePts OVREL_GUARDED_BY(mediaQueue);
    // Both set by the constructor, read only afterwards.
    CMTime configuredFrameInterval = kCMTimeInvalid; // 1/expected frame rate of the settings
    CMTime audioPacketDuration = kCMTimeInvalid;     // one AAC frame
    // Where the durations reported so far bring the timeline to.
    std::optional<CMTime> reportedEnd OVREL_GUARDED_BY(mediaQueue);
    // The media queue's role: the encoding, multiplexing and file state above is its own.
    dispatch::QueueRole mediaQueue;
    std::shared_ptr<dispatch::DispatchQueue> callbackQueue;
    // Serialises video appends with finishWriting, so that no frame slips into the encoder after its drain.
    ns::Lock appendMutex;
    Mutex mutexStatus;
    ns::ErrorPtr _error OVREL_GUARDED_BY(mutexStatus);
    std::optional<std::string> _unreportedFragment OVREL_GUARDED_BY(mutexStatus);
    avf::AVAssetWriterStatus _status OVREL_GUARDED_BY(mutexStatus) = avf::AVAssetWriterStatus::unknown;
    // finishWriting has run but its final step on mediaQueue has not: a write failure now still fails the writer.
    bool finishPending OVREL_GUARDED_BY(mutexStatus) = false;
};
