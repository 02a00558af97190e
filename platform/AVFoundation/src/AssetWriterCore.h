#pragma once
// The state behind one AVAssetWriter: the compression session that encodes its video input and the mp4 muxer
// that writes the encoded frames. Encoded frames arrive on the session's thread and finishing runs on a worker
// thread, so the core is shared by the writer, its input and those threads.
//
// Locks, always taken in this order: appendMutex_ (appends against finish and cancel), muxMutex_ (the format
// context), stateMutex_ (status, error and timing, read from any thread).

#include <AVFoundation/AVAssetWriterStatus.h>
#include <AVFoundation/AVVideoSettings.h>
#include <CoreMedia/CoreMedia.h>
#include <Foundation/Error.h>
#include <Foundation/Locks.h>
#include <Foundation/ThreadSafety.h>
#include <Foundation/URL.h>
#include <VideoToolbox/VideoToolbox.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct AVFormatContext;
struct AVStream;

namespace avf::detail {

// Video output settings the core can encode: H.264, width and height in 1...16384, known compression properties
// and scaling modes with values of the right types, no unknown keys.
bool canEncodeVideoSettings(const SettingsDictionary& settings);

// Test hooks (AVAssetWriterTesting.h): whether the next call of a kind fails, and the readiness override.
bool takeTestFault(int call);
bool testInputsNotReady();

class AssetWriterCore : public std::enable_shared_from_this<AssetWriterCore> {
public:
    explicit AssetWriterCore(ns::URL url) : url_(std::move(url)) {}
    ~AssetWriterCore();
    AssetWriterCore(const AssetWriterCore&) = delete;
    AssetWriterCore& operator=(const AssetWriterCore&) = delete;

    const ns::URL& url() const { return url_; }

    // Configuration, before startWriting.
    void setOptimizeForNetworkUse(bool optimize);
    bool optimizeForNetworkUse() const;
    void setVideoSettings(const SettingsDictionary& settings);
    bool hasVideoInput() const;

    bool startWriting();
    void startSession(CMTime atSourceTime);
    bool appendVideo(const CMSampleBufferRef& sampleBuffer);
    bool isReadyForMoreMediaData() const;
    void finishWriting(std::function<void()> completionHandler);
    void cancelWriting();

    AVAssetWriterStatus status() const;
    ns::ErrorPtr error() const;

private:
    static void encoderOutput(void* refcon, void* sourceFrameRefcon, OSStatus status, VTEncodeInfoFlags infoFlags,
                              const CMSampleBufferRef& sampleBuffer);
    void muxEncodedFrame(const CMSampleBufferRef& sampleBuffer);
    // Both with muxMutex_ held.
    bool writeHeaderLocked(const CMFormatDescriptionRef& format) OVREL_REQUIRES(muxMutex_);
    void closeFileLocked() OVREL_REQUIRES(muxMutex_);
    // True when a frame of `bytes` more would leave no room below the process's file-size limit for the movie
    // header of all the frames; the file is then completed with what it holds.
    bool completeIfFrameWouldNotFitLocked(std::size_t bytes) OVREL_REQUIRES(muxMutex_);
    // Failures of both fail the writer.
    void writeTrailerLocked() OVREL_REQUIRES(muxMutex_);
    // Closes the file; a writer still writing has completed, with `reason` as its error when it stopped early.
    void completeLocked(ns::ErrorPtr reason) OVREL_REQUIRES(muxMutex_);
    void finishNow();
    // The first failure wins: the status becomes failed with this error, if the writer was still writing.
    void fail(ns::ErrorPtr error) OVREL_EXCLUDES(stateMutex_);
    bool isWriting() const OVREL_EXCLUDES(stateMutex_);

    const ns::URL url_;

    mutable ns::Lock configMutex_;
    bool optimizeForNetworkUse_ OVREL_GUARDED_BY(configMutex_) = false;
    std::optional<SettingsDictionary> videoSettings_ OVREL_GUARDED_BY(configMutex_);

    ns::Lock appendMutex_ OVREL_ACQUIRED_BEFORE(muxMutex_, stateMutex_);
    VTCompressionSessionRef session_ OVREL_GUARDED_BY(appendMutex_);
    std::int64_t lastAppendedTicks_ OVREL_GUARDED_BY(appendMutex_) = INT64_MIN;

    ns::Lock muxMutex_ OVREL_ACQUIRED_BEFORE(stateMutex_);
    AVFormatContext* format_ OVREL_GUARDED_BY(muxMutex_) = nullptr;
    AVStream* stream_ OVREL_GUARDED_BY(muxMutex_) = nullptr;
    bool headerWritten_ OVREL_GUARDED_BY(muxMutex_) = false;
    bool createdFile_ OVREL_GUARDED_BY(muxMutex_) = false;
    std::int64_t framesWritten_ OVREL_GUARDED_BY(muxMutex_) = 0;

    mutable ns::Lock stateMutex_;
    AVAssetWriterStatus status_ OVREL_GUARDED_BY(stateMutex_) = AVAssetWriterStatus::unknown;
    ns::ErrorPtr error_ OVREL_GUARDED_BY(stateMutex_);
    bool finishCalled_ OVREL_GUARDED_BY(stateMutex_) = false;
    std::optional<CMTime> sessionStart_ OVREL_GUARDED_BY(stateMutex_);
};

} // namespace avf::detail
