/*
 * Hands captured samples from the session's sources to the delegates of the video and audio
 * outputs. A source's thread calls deliver, which decides whether the sample is passed on or
 * dropped and queues a block; on the delegate's queue that block calls callDelegate, which picks
 * the matching delegate method. Delegates are held weakly, and without a live delegate or a queue
 * samples are silently discarded.
 */
#include <AVFoundation/AVCaptureOutput.h>

#include "CaptureBackend.h"

namespace avf {

// Returns a copy, so the session can walk the connections without holding this lock.
std::vector<AVCaptureConnectionRef> AVCaptureOutput::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void AVCaptureOutput::addConnection(AVCaptureConnectionRef connection) {
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(connection));
}

void AVCaptureOutput::clearConnections() {
    std::lock_guard lock(mutex_);
    connections_.clear();
}

void AVCaptureOutput::deliver(const CMSampleBufferRef& sampleBuffer, const AVCaptureConnectionRef& connection) {
    auto queue = delegateQueue();
    if (!queue)
        return;
    // The queued block holds this reference, so the output outlives a removal from the session
    // until the block has run. Outputs must therefore be owned by a shared_ptr.
    auto self = shared_from_this();
    bool drop = false;
    if (mediaType() == AVMediaTypeVideo) {
        int nth = avfx::dropEveryNthVideoFrame();
        // With nth at 3, frames 3, 6 and 9 are dropped. At 0 or below the counter does not
        // advance.
        drop = nth > 0 && ++delivered_ % std::uint64_t(nth) == 0;
        // A frame that finds the previous one still waiting is late.
        drop = drop || (discardsLateSamples() && pending_.load() > 0);
    }
    if (drop) {
        queue->async([self, sampleBuffer, connection] { self->callDelegate(true, sampleBuffer, connection); });
        return;
    }
    // Raised before queueing and lowered after the delegate returns, so a frame being handled
    // still counts as waiting. On a serial queue at 30 fps, a 50 ms callback for the frame at 0 ms
    // makes the one at 33 ms late, while the one at 67 ms goes through. Drop notices are not
    // counted.
    ++pending_;
    queue->async([self, sampleBuffer, connection] {
        self->callDelegate(false, sampleBuffer, connection);
        --self->pending_;
    });
}

std::string AVCaptureVideoDataOutput::description() const {
    return "<AVCaptureVideoDataOutput>";
}

void AVCaptureVideoDataOutput::setSampleBufferDelegate(
    std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate, dispatch::DispatchQueuePtr queue) {
    // Delegate and queue change under one lock, so no reader pairs a new delegate with the old
    // queue.
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
}

AVCaptureVideoSettings AVCaptureVideoDataOutput::videoSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void AVCaptureVideoDataOutput::setVideoSettings(AVCaptureVideoSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

void AVCaptureVideoDataOutput::callDelegate(bool dropped, const CMSampleBufferRef& sampleBuffer,
                                            const AVCaptureConnectionRef& connection) {
    std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // The delegate may have gone since the block was queued, so it is looked up again. Calling
        // it after the lock is released lets it use this output's methods.
        delegate = delegate_.lock();
    }
    if (!delegate)
        return;
    if (dropped)
        delegate->captureOutputDidDrop(shared_from_this(), sampleBuffer, connection);
    else
        delegate->captureOutputDidOutput(shared_from_this(), sampleBuffer, connection);
}

dispatch::DispatchQueuePtr AVCaptureVideoDataOutput::delegateQueue() const {
    std::lock_guard lock(mutex_);
    return delegate_.expired() ? nullptr : queue_;
}

std::string AVCaptureAudioDataOutput::description() const {
    return "<AVCaptureAudioDataOutput>";
}

void AVCaptureAudioDataOutput::setSampleBufferDelegate(
    std::weak_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> delegate, dispatch::DispatchQueuePtr queue) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
}

void AVCaptureAudioDataOutput::callDelegate(bool dropped, const CMSampleBufferRef& sampleBuffer,
                                            const AVCaptureConnectionRef& connection) {
    std::shared_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    if (!delegate)
        return;
    if (dropped)
        delegate->captureOutputDidDrop(shared_from_this(), sampleBuffer, connection);
    else
        delegate->captureOutputDidOutput(shared_from_this(), sampleBuffer, connection);
}

dispatch::DispatchQueuePtr AVCaptureAudioDataOutput::delegateQueue() const {
    std::lock_guard lock(mutex_);
    return delegate_.expired() ? nullptr : queue_;
}

std::string describe(const std::vector<AVCaptureOutputRef>& outputs) {
    std::string out = "[";
    for (size_t i = 0; i < outputs.size(); ++i)
        out += (i ? ", " : "") + outputs[i]->description();
    return out + "]";
}

} // namespace avf
