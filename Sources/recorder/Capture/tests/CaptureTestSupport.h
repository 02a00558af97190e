#pragma once
// Shared by the capture-stack tests: hand-made sample buffers and a recording stand-in for the media encoder.

#include "media/MediaEncoderProtocol.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <TestSupport/AudioBuffers.h>
#include <TestSupport/BgraFrames.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace capturetest {

// Mono float audio at `rate` frames per second: `frames` frames from pts (in the rate's timescale).
inline CMSampleBufferRef makeAudio(CMTimeValue pts, CMItemCount frames, Float64 rate = 1000) {
    std::vector<float> samples(std::size_t(frames), 0.25f);
    return audiotest::makeBuffer(audiotest::interleavedFloat(1, rate), samples.data(), samples.size() * 4, frames,
                                 CMTimeMake(pts, CMTimeScale(rate)));
}

// One BGRA frame at pts with duration dur, both in `timescale`: 16x16 white, or the pixels given.
inline CMSampleBufferRef makeVideo(CMTimeValue pts, CMTimeValue dur, CMTimeScale timescale = 1000,
                                   CVPixelBufferRef pb = nullptr) {
    if (!pb)
        pb = testsupport::bgraPixelBuffer(16, 16, [](int, int, std::uint8_t* p) { p[0] = p[1] = p[2] = p[3] = 255; });
    CMVideoFormatDescriptionRef format;
    EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pb, &format), noErr);
    CMSampleTimingInfo timing{CMTimeMake(dur, timescale), CMTimeMake(pts, timescale), kCMTimeInvalid};
    CMSampleBufferRef sample;
    EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(pb, format, &timing, &sample), noErr);
    return sample;
}

// Records what it is offered; answers `accept`; can hold every append until released (a slow encoder).
class FakeEncoder : public MediaEncoderProtocol {
public:
    bool appendBuffer(const CMSampleBufferRef& buffer) override {
        std::unique_lock lock(mutex);
        ++inAppend;
        changed.notify_all();
        changed.wait(lock, [&] { return !holding; });
        --inAppend;
        offered.push_back(buffer);
        changed.notify_all();
        const bool taken = accept;
        const bool start = startOnAppend;
        lock.unlock();
        if (start && onStart)
            onStart();
        return taken;
    }
    void stopWriting() override {
        std::lock_guard lock(mutex);
        ++stops;
        changed.notify_all();
    }

    void hold() {
        std::lock_guard lock(mutex);
        holding = true;
    }
    void release() {
        std::lock_guard lock(mutex);
        holding = false;
        changed.notify_all();
    }
    template <class Pred> bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }
    std::vector<CMSampleBufferRef> offeredBuffers() {
        std::lock_guard lock(mutex);
        return offered;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CMSampleBufferRef> offered;
    bool accept = true;
    bool startOnAppend = true;
    bool holding = false;
    int inAppend = 0;
    int stops = 0;
};

inline double seconds(const CMSampleBufferRef& buffer) {
    return CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(buffer));
}

} // namespace capturetest
