#include <AVFoundation/AVCaptureOutput.h>

#include "CaptureBackend.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace avf {

std::vector<AVCaptureConnectionRef> AVCaptureOutput::connections() const {
    ns::LockGuard lock(mutex_);
    return connections_;
}

void AVCaptureOutput::addConnection(AVCaptureConnectionRef connection) {
    ns::LockGuard lock(mutex_);
    connections_.push_back(std::move(connection));
}

void AVCaptureOutput::clearConnections() {
    ns::LockGuard lock(mutex_);
    connections_.clear();
}

namespace {

// Blocks an output keeps on its delegate's queue at most: a queue that stops (a delegate stuck in a call) then
// costs dropped, counted samples instead of memory without end. Video frames are large, audio buffers small and
// better not lost.
constexpr int kMostQueuedVideo = 16;
constexpr int kMostQueuedAudio = 256;

// What a dropped sample is reported with: its format, count and timing, without its data, so that a frame
// waiting to be reported as dropped holds no pixel buffer.
CMSampleBufferRef withoutData(const CMSampleBufferRef& sample) {
    CMItemCount entries = 0;
    CMSampleBufferGetSampleTimingInfoArray(sample, 0, nullptr, &entries);
    std::vector<CMSampleTimingInfo> timing(std::size_t(std::max<CMItemCount>(entries, 0)));
    if (entries > 0 && CMSampleBufferGetSampleTimingInfoArray(sample, entries, timing.data(), &entries) != noErr)
        timing.clear();
    CMSampleBufferRef notice;
    if (CMSampleBufferCreate(nullptr, true, CMSampleBufferGetFormatDescription(sample),
                             CMSampleBufferGetNumSamples(sample), CMItemCount(timing.size()), timing.data(), 0, nullptr,
                             &notice) != noErr)
        return nullptr;
    return notice;
}

} // namespace

void AVCaptureOutput::deliver(const CMSampleBufferRef& sampleBuffer, const AVCaptureConnectionRef& connection) {
    auto queue = delegateQueue();
    if (!queue)
        return;
    auto self = shared_from_this();
    const bool video = mediaType() == AVMediaTypeVideo;
    const int most = video ? kMostQueuedVideo : kMostQueuedAudio;
    bool drop = false;
    if (video) {
        int nth = avfx::dropEveryNthVideoFrame();
        drop = nth > 0 && ++delivered_ % std::uint64_t(nth) == 0;
        // A frame that finds the previous one still waiting is late.
        drop = drop || (discardsLateSamples() && pending_.load() > 0);
    }
    // A place on the queue, for the sample or for the report of its drop.
    if (queued_.fetch_add(1) >= most) {
        --queued_;
        // Not even the report fits: it goes with the next block that runs.
        auto notice = withoutData(sampleBuffer);
        ns::LockGuard lock(mutex_);
        ++unreported_;
        if (notice)
            lastUnreported_ = std::move(notice);
        return;
    }
    if (drop) {
        queue->async([self, notice = withoutData(sampleBuffer), connection] {
            self->reportUnreported(connection);
            if (notice)
                self->callDelegate(true, notice, connection);
            --self->queued_;
        });
        return;
    }
    ++pending_;
    queue->async([self, sampleBuffer, connection] {
        self->reportUnreported(connection);
        self->callDelegate(false, sampleBuffer, connection);
        --self->pending_;
        --self->queued_;
    });
}

void AVCaptureOutput::reportUnreported(const AVCaptureConnectionRef& connection) {
    std::uint64_t count = 0;
    CMSampleBufferRef notice;
    {
        ns::LockGuard lock(mutex_);
        if (unreported_ == 0)
            return;
        count = std::exchange(unreported_, 0);
        notice = std::exchange(lastUnreported_, nullptr);
    }
    for (std::uint64_t i = 0; notice && i < count; ++i)
        callDelegate(true, notice, connection);
}

template <class Delegate>
void AVCaptureDataOutput<Delegate>::setSampleBufferDelegate(std::weak_ptr<Delegate> delegate,
                                                            dispatch::DispatchQueuePtr queue) {
    ns::LockGuard lock(delegateMutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
}

template <class Delegate>
void AVCaptureDataOutput<Delegate>::callDelegate(bool dropped, const CMSampleBufferRef& sampleBuffer,
                                                 const AVCaptureConnectionRef& connection) {
    std::shared_ptr<Delegate> delegate;
    {
        ns::LockGuard lock(delegateMutex_);
        delegate = delegate_.lock();
    }
    if (!delegate)
        return;
    if (dropped)
        delegate->captureOutputDidDrop(shared_from_this(), sampleBuffer, connection);
    else
        delegate->captureOutputDidOutput(shared_from_this(), sampleBuffer, connection);
}

template <class Delegate>
dispatch::DispatchQueuePtr AVCaptureDataOutput<Delegate>::delegateQueue() const {
    ns::LockGuard lock(delegateMutex_);
    return delegate_.expired() ? nullptr : queue_;
}

template class AVCaptureDataOutput<AVCaptureVideoDataOutputSampleBufferDelegate>;
template class AVCaptureDataOutput<AVCaptureAudioDataOutputSampleBufferDelegate>;

std::string AVCaptureVideoDataOutput::description() const {
    return "<AVCaptureVideoDataOutput>";
}

AVCaptureVideoSettings AVCaptureVideoDataOutput::videoSettings() const {
    ns::LockGuard lock(mutex_);
    return settings_;
}

void AVCaptureVideoDataOutput::setVideoSettings(AVCaptureVideoSettings settings) {
    ns::LockGuard lock(mutex_);
    settings_ = std::move(settings);
}

std::string AVCaptureAudioDataOutput::description() const {
    return "<AVCaptureAudioDataOutput>";
}

std::string describe(const std::vector<AVCaptureOutputRef>& outputs) {
    std::string out = "[";
    for (size_t i = 0; i < outputs.size(); ++i)
        out += (i ? ", " : "") + outputs[i]->description();
    return out + "]";
}

} // namespace avf
