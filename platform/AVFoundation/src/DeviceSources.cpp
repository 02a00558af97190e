// The synthetic camera: a moving NV12 test pattern at the active format's size and rate. A V4L2 camera would
// be a further CaptureSource beside it.
#include <AVFoundation/AVError.h>

#include "CaptureBackend.h"
#include "TimedSource.h"

#include <CoreVideo/CVPixelBuffer.h>

#include <cmath>
#include <cstring>
#include <time.h>

namespace avfx {

// Seconds are widened to 64 bits before the multiplication, so the product does not overflow a
// narrower type: 2 s and 5 ns give 2000000005.
std::uint64_t hostTimeNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

namespace {

// start() fixes the size and the frame duration before the thread runs, so tick() can read them
// without a lock. The frame counter, the cached format and the lost flag are then used by tick()
// alone.
class CameraSource : public CaptureSource {
public:
    CameraSource(std::shared_ptr<avf::AVCaptureDevice> device, avf::AVCaptureInputPortRef port)
        : device_(std::move(device)), port_(std::move(port)) {}
    ~CameraSource() override { stop(); }

    bool start(SampleSink sink) override {
        sink_ = std::move(sink);
        auto format = device_->activeFormat();
        if (!format)
            return false;
        dims_ = CMVideoFormatDescriptionGetDimensions(format->formatDescription());
        double fps = format->videoSupportedFrameRateRanges().empty()
                         ? 30
                         : format->videoSupportedFrameRateRanges().front().maxFrameRate;
        // A rate that gives no whole frame duration is an error of the source, not a division by zero.
        if (!std::isfinite(fps) || fps < 0.5 || fps > 1000)
            return false;
        // llround takes 0.5 up to 1, so the lower bound checked above keeps this divisor from
        // being zero. A rate of 30 gives 33333333 ns.
        frameDuration_ = CMTimeMake(1000000000 / std::int64_t(std::llround(fps)), 1000000000);
        thread_.start(std::chrono::nanoseconds(std::int64_t(1e9 / fps)), [this] { tick(); });
        return dims_.width > 0 && dims_.height > 0;
    }

    void stop() override { thread_.stop(); }

private:
    void tick() {
        // The thread keeps ticking through an outage. The flag lets one error out per
        // disconnection, and frames resume by themselves once the device is connected again.
        if (!device_->isConnected()) {
            if (!lost_ && sink_.error)
                sink_.error(avf::AVErrorDeviceWasDisconnected);
            lost_ = true;
            return;
        }
        lost_ = false;
        // Taken before the picture is drawn, so that drawing time does not shift the stamp.
        std::uint64_t now = hostTimeNanos();
        CVPixelBufferRef buffer;
        if (CVPixelBufferCreate(std::size_t(dims_.width), std::size_t(dims_.height),
                                kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, &buffer) != kCVReturnSuccess)
            return;
        CVPixelBufferLockBaseAddress(buffer, 0);
        // Luma: a horizontal ramp with a bright bar moving 8 px per frame; chroma neutral.
        auto* y = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
        std::size_t yStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
        const std::size_t w = std::size_t(dims_.width), h = std::size_t(dims_.height);
        std::vector<std::uint8_t> row(w);
        // At 640 px wide, frame 81 puts the bar at 648 % 640 = 8. Near the right edge the bar is
        // cut off, not wrapped.
        std::size_t bar = (frame_ * 8) % w;
        // The ramp stays darker than the bar's 235: at width 640 the last pixel gets 16 + 639 *
        // 200 / 640 = 215.
        for (std::size_t x = 0; x < w; ++x)
            row[x] = (x >= bar && x < bar + 32) ? 235 : std::uint8_t(16 + x * 200 / w);
        // A row of the buffer may be longer than the picture, so rows are placed by stride.
        for (std::size_t r = 0; r < h; ++r)
            std::memcpy(y + r * yStride, row.data(), w);
        auto* uv = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
        std::size_t uvStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
        // The plane's width counts Cb/Cr pairs, hence two bytes per unit.
        for (std::size_t r = 0; r < CVPixelBufferGetHeightOfPlane(buffer, 1); ++r)
            std::memset(uv + r * uvStride, 128, CVPixelBufferGetWidthOfPlane(buffer, 1) * 2);
        CVPixelBufferUnlockBaseAddress(buffer, 0);
        ++frame_;
        if (!format_)
            CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format_);
        CMSampleTimingInfo timing{frameDuration_, CMTimeMake(CMTimeValue(now), 1000000000), kCMTimeInvalid};
        CMSampleBufferRef sample;
        if (CMSampleBufferCreateReadyWithImageBuffer(buffer, format_, &timing, &sample) == noErr)
            sink_.sample(port_, sample);
    }

    std::shared_ptr<avf::AVCaptureDevice> device_;
    avf::AVCaptureInputPortRef port_;
    SampleSink sink_;
    CMVideoDimensions dims_;
    CMTime frameDuration_ = kCMTimeInvalid;
    CMVideoFormatDescriptionRef format_;
    std::uint64_t frame_ = 0;
    bool lost_ = false;
    // Declared last and so destroyed first: its destructor ends the thread while the members
    // tick() reads still exist.
    TimedThread thread_;
};

} // namespace

std::unique_ptr<CaptureSource> makeCameraSource(std::shared_ptr<avf::AVCaptureDevice> device,
                                                avf::AVCaptureInputPortRef port) {
    return std::make_unique<CameraSource>(std::move(device), std::move(port));
}

} // namespace avfx
