/*
 * These tests push planar float buffers into the fixed-size chunker and compare what comes out,
 * frame by frame and by timestamp, with a record of what went in. Stream supplies the input and
 * keeps that record, so an expected chunk is a slice at an absolute frame position. Further cases
 * cover refused input and a Core Media call made to fail. The last test feeds the timestamp
 * checker a sequence of buffers and compares its verdicts and printed lines.
 */
#include <TestSupport/AudioBuffers.h>

#include "ZovovereZuv/AudioBufferWithFixedSampleSize.h"
#include "ZovovereZuv/AudioCMSampleBufferPTSChecker.h"

#include <CoreMedia/CMTestHooks.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace audiotest;

constexpr Float64 kRate = 44100;

// Consecutive planar buffers of the given lengths over one continuous ramp per plane.
struct Stream {
    explicit Stream(UInt32 channels) : channels(channels), all(channels) {}

    CMSampleBufferRef next(std::size_t frames) {
        Planes planes(channels, std::vector<float>(frames));
        for (UInt32 k = 0; k < channels; ++k) {
            for (std::size_t j = 0; j < frames; ++j) {
                // Each sample tells its plane and frame: plane 2, frame 515 holds 200515. These
                // whole numbers stay well below 2^24, so floats hold them exactly and the tests
                // can compare with ==.
                planes[k][j] = static_cast<float>(k * 100000 + position + j);
                all[k].push_back(planes[k][j]);
            }
        }
        // Time starts at 1000 instead of 0, so a chunker that merely counted frames from zero
        // would fail. After 512 frames the next buffer starts at 1512.
        auto buffer = makePlanar(planes, CMTimeMake(static_cast<CMTimeValue>(1000 + position), 44100), kRate);
        position += frames;
        return buffer;
    }

    // Frames [from, from + n) of every plane.
    Planes slice(std::size_t from, std::size_t n) const {
        // There is no range check: from + n must not exceed the frames already handed out by next.
        Planes out(channels);
        for (UInt32 k = 0; k < channels; ++k) {
            out[k].assign(all[k].begin() + from, all[k].begin() + from + n);
        }
        return out;
    }

    UInt32 channels;
    Planes all;
    std::size_t position = 0;
};

class FixedSizeChunks : public ::testing::Test {
protected:
    // Armed failures live outside the fixture, so one left unused would otherwise strike in the
    // next test.
    void TearDown() override { CMTestResetFailures(); }
};

TEST_F(FixedSizeChunks, ChunksFollowOneAnotherWithoutGaps) {
    // In total 2048 frames go in: four chunks of 441 take 1764 and leave 284. Chunks 1 and 2 cross
    // the input boundaries at frames 512 and 1024, and chunk 3 lies wholly within the third
    // buffer.
    Stream stream(3);
    AudioBufferWithFixedSampleSize chunker;
    for (std::size_t frames : {512, 512, 1024}) {
        ASSERT_TRUE(chunker.addSample(stream.next(frames)));
    }
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto chunk = chunker.popSampleBuffer(441);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(CMSampleBufferGetNumSamples(chunk), 441);
        EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(chunk), CMTimeMake(1000 + 441 * i, 44100)), 0);
        EXPECT_EQ(asbdOf(chunk), planarFloat(3, kRate));
        // Plane by plane, also for the chunks that span two input buffers.
        EXPECT_EQ(planesOf(chunk), stream.slice(441 * i, 441));
    }
    // Only 284 frames are left, so this is refused; the next pop shows that the refusal consumed
    // none of them.
    EXPECT_EQ(chunker.popSampleBuffer(441), nullptr);
    const auto rest = chunker.popSampleBuffer(284);
    ASSERT_TRUE(rest);
    EXPECT_EQ(planesOf(rest), stream.slice(1764, 284));
    EXPECT_EQ(chunker.popSampleBuffer(1), nullptr);
}

TEST_F(FixedSizeChunks, PoppingMoreThanIsQueuedLeavesTheQueueIntact) {
    Stream stream(2);
    AudioBufferWithFixedSampleSize chunker;
    ASSERT_TRUE(chunker.addSample(stream.next(300)));
    EXPECT_EQ(chunker.popSampleBuffer(301), nullptr);
    const auto all = chunker.popSampleBuffer(300);
    ASSERT_TRUE(all);
    EXPECT_EQ(planesOf(all), stream.slice(0, 300));
}

TEST_F(FixedSizeChunks, AnotherFormatIsRefusedAndEarlierFramesStay) {
    Stream stream(3);
    AudioBufferWithFixedSampleSize chunker;
    const auto first = stream.next(200);
    ASSERT_TRUE(chunker.addSample(first));
    // Each case differs from the first buffer in one property only, so neither check can hide
    // behind the other.
    const struct {
        const char* what;
        CMSampleBufferRef buffer;
    } cases[] = {
        {"rate", makePlanar(rampPlanes(3, 100), kCMTimeZero, 48000)},
        {"channels", makePlanar(rampPlanes(2, 100), kCMTimeZero, kRate)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(chunker.addSample(c.buffer));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "ERROR: buffer changed format " +
                      CMFormatDescriptionCopyDescription(CMSampleBufferGetFormatDescription(first)) + " -> " +
                      CMFormatDescriptionCopyDescription(CMSampleBufferGetFormatDescription(c.buffer)) + "\n");
    }
    // The 200 frames queued before the refusals come out unchanged.
    const auto chunk = chunker.popSampleBuffer(200);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(planesOf(chunk), stream.slice(0, 200));
}

TEST_F(FixedSizeChunks, BuffersThatCannotBeChunkedAreRefused) {
    CMFormatDescriptionRef format;
    const auto asbd = planarFloat(2, kRate);
    ASSERT_EQ(CMAudioFormatDescriptionCreate(&asbd, &format), noErr);
    CMSampleBufferRef noData;
    // Made without a block buffer and marked not ready: it claims 64 frames but has no samples.
    ASSERT_EQ(
        CMAudioSampleBufferCreateWithPacketDescriptions(nullptr, false, format, 64, kCMTimeZero, nullptr, &noData),
        noErr);
    const std::vector<float> samples(64, 0.0f);
    auto withRate = [&](Float64 rate) {
        return makeBuffer(planarFloat(1, rate), samples.data(), 256, 64, kCMTimeZero);
    };
    const struct {
        const char* what;
        CMSampleBufferRef buffer;
    } cases[] = {
        {"no data", noData},
        {"rate not a number", withRate(std::nan(""))},
        {"rate beyond 32 bits", withRate(5e9)},
        {"rate below one", withRate(0.5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh chunker for each case, so a refusal cannot stem from a format set by an earlier
        // buffer.
        AudioBufferWithFixedSampleSize chunker;
        EXPECT_FALSE(chunker.addSample(c.buffer));
        EXPECT_EQ(chunker.popSampleBuffer(1), nullptr);
    }
}

TEST_F(FixedSizeChunks, AFailedBuildLosesOnlyTheFramesItTook) {
    Stream stream(2);
    AudioBufferWithFixedSampleSize chunker;
    ASSERT_TRUE(chunker.addSample(stream.next(512)));
    ASSERT_TRUE(chunker.addSample(stream.next(512)));
    // The failure strikes while the chunk is being assembled, after its source buffer has left the
    // queue.
    CMTestFailNextCalls(CMTestCall::BlockBufferAppendBufferReference, -12345);
    EXPECT_EQ(chunker.popSampleBuffer(441), nullptr); // the first buffer is gone with the failure
    // Exactly the second buffer remains: 513 frames are too many and 512 succeed, starting at 1000
    // + 512 = 1512.
    EXPECT_EQ(chunker.popSampleBuffer(513), nullptr);
    const auto chunk = chunker.popSampleBuffer(512);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(chunk), CMTimeMake(1512, 44100)), 0);
    EXPECT_EQ(planesOf(chunk), stream.slice(512, 512));
}

TEST(TimestampChecker, WarnsAboutGapsAndOverlapsAndRecovers) {
    auto buffer = [](CMTimeValue start, std::size_t frames, CMTimeScale scale = 48000) {
        return makePlanar(rampPlanes(1, frames), CMTimeMake(start, scale), 48000);
    };
    // Each start is compared with the previous start plus its length: after 5100 + 100 = 5200, a
    // start of 5201 is a gap of 1. The next expectation follows from the buffer actually received,
    // 5201 + 100 = 5301, so one gap warns once. In the last step 11200 / 96000 equals 5600 /
    // 48000.
    const struct {
        CMSampleBufferRef buffer;
        bool seamless;
        const char* line;
    } steps[] = {
        {buffer(5000, 100), true, ""}, // the first always passes
        {buffer(5100, 100), true, ""},
        {buffer(5201, 100), false, "PTS WARNING: DISCONTINUOUS 5201 > 5200: 1 [48000]\n"},
        {buffer(5301, 100), true, ""},
        {buffer(5400, 100), false, "PTS WARNING: NON MONOTONIC INCREASING 5400 < 5401: 1 [48000]\n"},
        {buffer(5500, 100), true, ""},
        {buffer(11200, 100, 96000), true, ""}, // the same instant in another timescale
    };
    AudioCMSampleBufferPTSChecker checker;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        testing::internal::CaptureStdout();
        EXPECT_EQ(checker.examine(steps[i].buffer), steps[i].seamless);
        // Seamless steps expect the empty string, so the checker must also stay silent when
        // nothing is wrong.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), steps[i].line);
    }
}

} // namespace
