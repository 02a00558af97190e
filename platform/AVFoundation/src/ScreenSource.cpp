// Screen frames from the display stream, written straight into the pixel buffers handed on.
#include <AVFoundation/AVError.h>

#include "CaptureBackend.h"

#include <CoreGraphics/CGDisplayStream.h>
#include <CoreVideo/CVPixelBuffer.h>

#include <atomic>
#include <cmath>

namespace avfx {

namespace {

class ScreenSource : public CaptureSource {
public:
    ScreenSource(avf::AVCaptureScreenInput& input, avf::AVCaptureInputPortRef port, const SourceOptions& options)
        : port_(std::move(port)) {
        display_ = input.displayID();
        frameDuration_ = input.minFrameDuration();
        double seconds = CMTimeGetSeconds(frameDuration_);
        props_.minimumFrameTime = std::isfinite(seconds) && seconds > 0 ? seconds : 1.0 / 60;
        props_.sourceRect = input.cropRect();
        props_.showCursor = input.capturesCursor();
        props_.highlightClicks = input.capturesMouseClicks();
        width_ = options.width.value_or(0);
        height_ = options.height.value_or(0);
    }

    ~ScreenSource() override { stop(); }

    bool start(SampleSink sink) override {
        sink_ = std::move(sink);
        props_.allocator = [](std::size_t w, std::size_t h) {
            CVPixelBufferRef buffer;
            CGDisplayStreamFrame frame;
            if (CVPixelBufferCreate(w, h, kCVPixelFormatType_32BGRA, &buffer) != kCVReturnSuccess)
                return frame;
            CVPixelBufferLockBaseAddress(buffer, 0);
            frame.data = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
            frame.width = w;
            frame.height = h;
            frame.bytesPerRow = CVPixelBufferGetBytesPerRow(buffer);
            frame.storage = buffer;
            return frame;
        };
        stream_ = CGDisplayStreamCreate(display_, width_, height_, kCGDisplayStreamPixelFormatBGRA, props_,
                                        [this](CGDisplayStreamFrameStatus status, std::uint64_t time,
                                               const CGDisplayStreamFrame& frame) { onFrame(status, time, frame); });
        return stream_ && CGDisplayStreamStart(stream_) == kCGErrorSuccess;
    }

    void stop() override {
        if (stream_)
            CGDisplayStreamStop(stream_);
    }

private:
    void onFrame(CGDisplayStreamFrameStatus status, std::uint64_t time, const CGDisplayStreamFrame& frame) {
        if (status == CGDisplayStreamFrameStatus::FrameBlank) {
            // The display went away: one runtime error per outage.
            if (!failed_.exchange(true) && sink_.error)
                sink_.error(avf::AVErrorUnknown);
            return;
        }
        if (status != CGDisplayStreamFrameStatus::FrameComplete)
            return;
        failed_ = false;
        auto buffer = std::static_pointer_cast<CVPixelBuffer>(frame.storage);
        CVPixelBufferUnlockBaseAddress(buffer, 0);
        if (!format_ || !CMVideoFormatDescriptionMatchesImageBuffer(format_, buffer))
            CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format_);
        CMSampleTimingInfo timing{frameDuration_, CMTimeMake(CMTimeValue(time), 1000000000), kCMTimeInvalid};
        CMSampleBufferRef sample;
        if (CMSampleBufferCreateReadyWithImageBuffer(buffer, format_, &timing, &sample) == noErr)
            sink_.sample(port_, sample);
    }

    avf::AVCaptureInputPortRef port_;
    CGDirectDisplayID display_ = 0;
    CMTime frameDuration_ = kCMTimeInvalid;
    CGDisplayStreamProperties props_;
    std::size_t width_ = 0, height_ = 0;
    SampleSink sink_;
    CGDisplayStreamRef stream_;
    CMVideoFormatDescriptionRef format_;
    std::atomic<bool> failed_{false};
};

} // namespace

std::unique_ptr<CaptureSource> makeScreenSource(avf::AVCaptureScreenInput& input, avf::AVCaptureInputPortRef port,
                                                const SourceOptions& options) {
    return std::make_unique<ScreenSource>(input, std::move(port), options);
}

} // namespace avfx
