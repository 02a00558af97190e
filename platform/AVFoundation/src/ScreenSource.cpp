// Screen frames from the display stream, handed on in the stream's own memory.
#include <AVFoundation/AVError.h>

#include "CaptureBackend.h"

#include <CoreGraphics/CGDisplayStream.h>
#include <CoreVideo/CVPixelBuffer.h>

#include <atomic>
#include <cmath>
#include <optional>

namespace avfx {

namespace {

// The screen input's crop rectangle has its origin at the display's bottom left; the display stream's source
// rectangle has it at the top left. This is the one place where the two meet.
CGRect topLeftSourceRect(CGRect crop, CGRect display) {
    if (CGRectIsNull(crop))
        return crop;
    crop = CGRectStandardize(crop);
    crop.origin.y = display.size.height - (crop.origin.y + crop.size.height);
    return crop;
}

class ScreenSource : public CaptureSource {
public:
    ScreenSource(avf::AVCaptureScreenInput& input, avf::AVCaptureInputPortRef port, const SourceOptions& options)
        : port_(std::move(port)) {
        display_ = input.displayID();
        frameDuration_ = input.minFrameDuration();
        // An invalid frame duration is refused at start, not replaced by some rate of our own.
        props_.minimumFrameTime = CMTIME_IS_NUMERIC(frameDuration_) ? CMTimeGetSeconds(frameDuration_) : 0;
        props_.sourceRect = topLeftSourceRect(input.cropRect(), CGDisplayBounds(display_));
        props_.showCursor = input.capturesCursor();
        props_.highlightClicks = input.capturesMouseClicks();
        nv12_ = options.pixelFormat == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        width_ = options.width.value_or(0);
        height_ = options.height.value_or(0);
    }

    ~ScreenSource() override { stop(); }

    bool start(SampleSink sink) override {
        if (!(props_.minimumFrameTime > 0) || !std::isfinite(props_.minimumFrameTime))
            return false;
        sink_ = std::move(sink);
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
    // BT.601 video range, chroma averaged over each 2x2 block.
    static CVPixelBufferRef toNV12(const CVPixelBufferRef& bgra) {
        const std::size_t w = CVPixelBufferGetWidth(bgra), h = CVPixelBufferGetHeight(bgra);
        CVPixelBufferRef out;
        if (CVPixelBufferCreate(w, h, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, &out) != kCVReturnSuccess)
            return nullptr;
        CVPixelBufferLockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
        CVPixelBufferLockBaseAddress(out, 0);
        const auto* src = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(bgra));
        const std::size_t stride = CVPixelBufferGetBytesPerRow(bgra);
        auto* y = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 0));
        auto* uv = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 1));
        const std::size_t yStride = CVPixelBufferGetBytesPerRowOfPlane(out, 0);
        const std::size_t uvStride = CVPixelBufferGetBytesPerRowOfPlane(out, 1);
        for (std::size_t r = 0; r < h; ++r) {
            const std::uint8_t* p = src + r * stride;
            for (std::size_t c = 0; c < w; ++c, p += 4)
                y[r * yStride + c] = std::uint8_t((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) / 256 + 16);
        }
        for (std::size_t r = 0; r < (h + 1) / 2; ++r)
            for (std::size_t c = 0; c < (w + 1) / 2; ++c) {
                int b = 0, g = 0, red = 0, n = 0;
                for (std::size_t dy = 0; dy < 2 && 2 * r + dy < h; ++dy)
                    for (std::size_t dx = 0; dx < 2 && 2 * c + dx < w; ++dx, ++n) {
                        const std::uint8_t* p = src + (2 * r + dy) * stride + (2 * c + dx) * 4;
                        b += p[0];
                        g += p[1];
                        red += p[2];
                    }
                b /= n;
                g /= n;
                red /= n;
                uv[r * uvStride + 2 * c] = std::uint8_t(((-38 * red - 74 * g + 112 * b + 128) >> 8) + 128);
                uv[r * uvStride + 2 * c + 1] = std::uint8_t(((112 * red - 94 * g - 18 * b + 128) >> 8) + 128);
            }
        CVPixelBufferUnlockBaseAddress(out, 0);
        CVPixelBufferUnlockBaseAddress(bgra, kCVPixelBufferLock_ReadOnly);
        return out;
    }

    // Frames are stamped on a grid of the frame duration from the first one: a capture a little late or early
    // keeps a constant spacing (so that players and tools that assume a constant rate see distinct, evenly
    // spaced times), and a frame that a stall made fall on the grid point of the one before is dropped.
    // The stamp is never more than half a frame from the capture time.
    std::optional<std::uint64_t> onFrameGrid(std::uint64_t time) {
        const auto value = std::uint64_t(frameDuration_.value), scale = std::uint64_t(frameDuration_.timescale);
        if (!gridStart_)
            gridStart_ = time;
        if (time < *gridStart_)
            return std::nullopt;
        const std::uint64_t elapsed = time - *gridStart_;
        // Nearest grid index: elapsed * scale / (value * 1e9), rounded.
        const unsigned __int128 period = (unsigned __int128)value * 1000000000u;
        const auto index = std::uint64_t(((unsigned __int128)elapsed * scale + period / 2) / period);
        if (lastIndex_ && index <= *lastIndex_)
            return std::nullopt;
        lastIndex_ = index;
        return *gridStart_ + std::uint64_t((unsigned __int128)index * period / scale);
    }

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
        const auto stamp = onFrameGrid(time);
        if (!stamp)
            return;
        // The pixel buffer holds the stream's frame: its memory is written again only once the buffer is gone.
        CVPixelBufferRef buffer;
        if (CVPixelBufferCreateWithBytes(
                frame.width, frame.height, kCVPixelFormatType_32BGRA, frame.data, frame.bytesPerRow,
                [storage = frame.storage](void*) mutable { storage.reset(); }, &buffer) != kCVReturnSuccess)
            return;
        if (nv12_ && !(buffer = toNV12(buffer)))
            return;
        if (!format_ || !CMVideoFormatDescriptionMatchesImageBuffer(format_, buffer))
            CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format_);
        CMSampleTimingInfo timing{frameDuration_, CMTimeMake(CMTimeValue(*stamp), 1000000000), kCMTimeInvalid};
        CMSampleBufferRef sample;
        if (CMSampleBufferCreateReadyWithImageBuffer(buffer, format_, &timing, &sample) == noErr)
            sink_.sample(port_, sample);
    }

    avf::AVCaptureInputPortRef port_;
    CGDirectDisplayID display_ = 0;
    CMTime frameDuration_ = kCMTimeInvalid;
    // The stream's thread only.
    std::optional<std::uint64_t> gridStart_, lastIndex_;
    CGDisplayStreamProperties props_;
    std::size_t width_ = 0, height_ = 0;
    bool nv12_ = false;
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
