#pragma once
// Sample-buffer outputs of a capture session. Their delegates are called on the queue given with them.

#include <AVFoundation/AVCaptureInput.h>

#include <CoreMedia/CMSampleBuffer.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/Locks.h>
#include <Foundation/ThreadSafety.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace avf {

class AVCaptureOutput;

// One path from an input port to an output.
class AVCaptureConnection {
public:
    AVCaptureConnection(AVCaptureInputPortRef port, AVCaptureOutput* output)
        : port_(std::move(port)), output_(output) {}
    const std::vector<AVCaptureInputPortRef> inputPorts() const { return {port_}; }
    AVCaptureOutput* output() const { return output_; }
    bool isEnabled() const { return true; }

private:
    AVCaptureInputPortRef port_;
    AVCaptureOutput* output_;
};
using AVCaptureConnectionRef = std::shared_ptr<AVCaptureConnection>;

class AVCaptureOutput;
using AVCaptureOutputRef = std::shared_ptr<AVCaptureOutput>;

// The video and audio delegate protocols have the same two calls; one class may adopt both.
class AVCaptureVideoDataOutputSampleBufferDelegate {
public:
    virtual ~AVCaptureVideoDataOutputSampleBufferDelegate() = default;
    virtual void captureOutputDidOutput(const AVCaptureOutputRef& output, const CMSampleBufferRef& sampleBuffer,
                                        const AVCaptureConnectionRef& connection) = 0;
    virtual void captureOutputDidDrop(const AVCaptureOutputRef&, const CMSampleBufferRef&,
                                      const AVCaptureConnectionRef&) {}
};

class AVCaptureAudioDataOutputSampleBufferDelegate {
public:
    virtual ~AVCaptureAudioDataOutputSampleBufferDelegate() = default;
    virtual void captureOutputDidOutput(const AVCaptureOutputRef& output, const CMSampleBufferRef& sampleBuffer,
                                        const AVCaptureConnectionRef& connection) = 0;
    virtual void captureOutputDidDrop(const AVCaptureOutputRef&, const CMSampleBufferRef&,
                                      const AVCaptureConnectionRef&) {}
};

class AVCaptureOutput : public std::enable_shared_from_this<AVCaptureOutput> {
public:
    virtual ~AVCaptureOutput() = default;
    virtual const AVMediaType& mediaType() const = 0;
    std::vector<AVCaptureConnectionRef> connections() const;
    // "<AVCaptureVideoDataOutput: 0x...>"-like text without addresses: "<AVCaptureVideoDataOutput>"
    virtual std::string description() const = 0;

    // Backend: hands one sample to the delegate's queue. The queue holds a bounded number of this output's
    // samples: one that finds it full is dropped at once and reported to the delegate as dropped, without its
    // data, by the next block of this output that runs.
    void deliver(const CMSampleBufferRef& sampleBuffer, const AVCaptureConnectionRef& connection);
    void addConnection(AVCaptureConnectionRef connection);
    void clearConnections();

protected:
    // The delegate as held by the subclass; null when none or gone.
    virtual void callDelegate(bool dropped, const CMSampleBufferRef& sampleBuffer,
                              const AVCaptureConnectionRef& connection) = 0;
    virtual dispatch::DispatchQueuePtr delegateQueue() const = 0;
    virtual bool discardsLateSamples() const { return false; }

private:
    // Tells the delegate of the drops that found the queue full.
    void reportUnreported(const AVCaptureConnectionRef& connection);

    mutable ns::Lock mutex_;
    std::vector<AVCaptureConnectionRef> connections_ OVREL_GUARDED_BY(mutex_);
    std::atomic<int> pending_{0}; // samples queued for the delegate
    std::atomic<int> queued_{0};  // those and the reports of drops
    std::atomic<std::uint64_t> delivered_{0};
    std::uint64_t unreported_ OVREL_GUARDED_BY(mutex_) = 0;
    CMSampleBufferRef lastUnreported_ OVREL_GUARDED_BY(mutex_);
};

// Video output settings, keyed like pixel-buffer attributes (kCVPixelBufferWidthKey, ...), integer values.
using AVCaptureVideoSettings = std::map<std::string, std::int64_t, std::less<>>;

// An output with a delegate of one protocol: the delegate, held weakly, and the queue it is called on.
template <class Delegate>
class AVCaptureDataOutput : public AVCaptureOutput {
public:
    void setSampleBufferDelegate(std::weak_ptr<Delegate> delegate, dispatch::DispatchQueuePtr queue);

protected:
    void callDelegate(bool dropped, const CMSampleBufferRef& sampleBuffer,
                      const AVCaptureConnectionRef& connection) override;
    dispatch::DispatchQueuePtr delegateQueue() const override;

private:
    mutable ns::Lock delegateMutex_;
    std::weak_ptr<Delegate> delegate_ OVREL_GUARDED_BY(delegateMutex_);
    dispatch::DispatchQueuePtr queue_ OVREL_GUARDED_BY(delegateMutex_);
};
extern template class AVCaptureDataOutput<AVCaptureVideoDataOutputSampleBufferDelegate>;
extern template class AVCaptureDataOutput<AVCaptureAudioDataOutputSampleBufferDelegate>;

class AVCaptureVideoDataOutput : public AVCaptureDataOutput<AVCaptureVideoDataOutputSampleBufferDelegate> {
public:
    const AVMediaType& mediaType() const override { return AVMediaTypeVideo; }
    std::string description() const override;

    // Width and height scale screen frames; a pixel format of '420v' turns them into NV12 (BGRA otherwise).
    // Camera frames keep the camera's own format.
    AVCaptureVideoSettings videoSettings() const;
    void setVideoSettings(AVCaptureVideoSettings settings);
    // When true (the default), a frame that arrives while the delegate is still busy is dropped.
    bool alwaysDiscardsLateVideoFrames() const { return discardLate_; }
    void setAlwaysDiscardsLateVideoFrames(bool discard) { discardLate_ = discard; }

protected:
    bool discardsLateSamples() const override { return discardLate_; }

private:
    mutable ns::Lock mutex_;
    AVCaptureVideoSettings settings_ OVREL_GUARDED_BY(mutex_);
    std::atomic<bool> discardLate_{true};
};

class AVCaptureAudioDataOutput : public AVCaptureDataOutput<AVCaptureAudioDataOutputSampleBufferDelegate> {
public:
    const AVMediaType& mediaType() const override { return AVMediaTypeAudio; }
    std::string description() const override;
};

// "[<AVCaptureAudioDataOutput>, <AVCaptureVideoDataOutput>]"
std::string describe(const std::vector<AVCaptureOutputRef>& outputs);

} // namespace avf
