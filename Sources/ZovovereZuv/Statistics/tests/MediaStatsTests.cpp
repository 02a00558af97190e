// The capture stack's statistics: the generic collectors, the per-segment media line and the timing buckets.

#include <TestSupport/AudioBuffers.h>

#include "ZovovereZuv/Benchmark.h"
#include "ZovovereZuv/Histogram.h"
#include "ZovovereZuv/MediaStats.h"
#include "ZovovereZuv/Statistics.h"
#include "ZovovereZuv/UInt32Extension.h"

#include <CoreMedia/CoreMedia.h>
#include <Foundation/StandardStreams.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using audiotest::interleavedFloat;
using audiotest::interleavedInt16;
using audiotest::makeBuffer;
using audiotest::planarFloat;

// Builds a buffer of zero bytes. In planar formats mBytesPerFrame covers one channel, hence the
// channel factor: 480 frames of 4-byte planar stereo need 480 * 4 * 2 = 3840 bytes, the same as
// 480 * 8 for interleaved stereo.
CMSampleBufferRef audioBuffer(const AudioStreamBasicDescription& asbd, CMItemCount frames, CMTime pts) {
    const std::vector<std::uint8_t> bytes(
        static_cast<std::size_t>(frames) * asbd.mBytesPerFrame *
        (asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved ? asbd.mChannelsPerFrame : 1));
    return makeBuffer(asbd, bytes.data(), bytes.size(), frames, pts);
}

// Makes a one-sample buffer with timing but no data, which is enough for code that reads only the
// description and timestamps. A null format is allowed and produces the "void" kind.
CMSampleBufferRef sampleWithFormat(const CMFormatDescriptionRef& format, CMTime pts) {
    const CMSampleTimingInfo timing{CMTimeMake(1, 30), pts, kCMTimeInvalid};
    CMSampleBufferRef buffer;
    EXPECT_EQ(CMSampleBufferCreate(nullptr, true, format, 1, 1, &timing, 0, nullptr, &buffer), noErr);
    return buffer;
}

CMSampleBufferRef videoBuffer(CMTime pts) {
    CMFormatDescriptionRef format;
    EXPECT_EQ(CMVideoFormatDescriptionCreate(kCMVideoCodecType_H264, 64, 48, &format), noErr);
    return sampleWithFormat(format, pts);
}

// The part of a MediaStats line that starts with `prefix`, up to the next ", " or "]".
std::string field(const std::string& line, const std::string& prefix) {
    // Takes the first match, so the prefix must be long enough to be unique: "audioSampleRate"
    // alone would stop at its NumSamples entry.
    const auto at = line.find(prefix);
    if (at == std::string::npos) {
        // The marker can't equal a real entry, and it names the missing prefix in the failure
        // message.
        return "<absent " + prefix + ">";
    }
    const auto end = line.find_first_of(",]", at);
    return line.substr(at, end - at);
}

// Values come out in the map's key order and not in the order added, which is why false precedes
// true although true was added first.
TEST(HistogramTest, LogsCountThenEachValue) {
    Histogram<std::int64_t> empty("rate");
    EXPECT_EQ(empty.log(), "rateNumSamples: 0");

    Histogram<bool> flags("packed");
    flags.add(true);
    flags.add(false);
    flags.add(true);
    EXPECT_EQ(flags.log(), "packedNumSamples: 3, packedKeyfalse: 1, packedKeytrue: 2");

    Histogram<std::string> unnamed;
    unnamed.add("Float");
    EXPECT_EQ(unnamed.log(), "NumSamples: 1, KeyFloat: 1");

    flags.removeAll();
    EXPECT_EQ(flags.log(), "packedNumSamples: 0");
}

// For 3, 1 and 2 the mean is 2 and the squared deviations sum to 2; dividing by the count of 3
// gives 0.67, where a sample variance would give 1.00.
TEST(StatisticsTest, PopulationMomentsAndExtremes) {
    Statistics none("d");
    EXPECT_EQ(none.log(), "dNumSamples: 0");

    Statistics s("d");
    for (double x : {3.0, 1.0, 2.0}) {
        s.add(x);
    }
    EXPECT_EQ(s.log(), "dMean: 2.00, dVariance: 0.67, dMax: 3.00, dMin: 1.00, dNumSamples: 3");

    // Negative values must still become the extremes.
    Statistics negative;
    // With -4.5 and -0.5, a maximum that started at zero would wrongly stay 0.00. Both values lie
    // 2 from the mean, so the variance is 4.00.
    negative.add(-4.5);
    negative.add(-0.5);
    EXPECT_EQ(negative.log(), "Mean: -2.50, Variance: 4.00, Max: -0.50, Min: -4.50, NumSamples: 2");

    // Equal values have no spread, even where rounding says otherwise.
    Statistics equal;
    // A variance derived from running sums can round to a tiny negative number, which two-decimal
    // formatting would show as -0.00.
    for (int i = 0; i < 7; ++i) {
        equal.add(33.333333);
    }
    EXPECT_EQ(equal.log(), "Mean: 33.33, Variance: 0.00, Max: 33.33, Min: 33.33, NumSamples: 7");

    s.reset();
    EXPECT_EQ(s.log(), "dNumSamples: 0");
    // One value of 7 must become both extremes, which fails if the earlier 1 or 3 survives the
    // reset.
    s.add(7);
    EXPECT_EQ(s.log(), "dMean: 7.00, dVariance: 0.00, dMax: 7.00, dMin: 7.00, dNumSamples: 1");
}

// The trailing space of "aac " must be kept. In the last case byte 0xE9 takes two bytes in UTF-8,
// so four input bytes become five; the expected literal is split because B and C are hex digits
// and would otherwise extend the escape before them.
TEST(UInt32ToStringTest, MostSignificantByteFirst) {
    EXPECT_EQ(toString(FourCC("vide")), "vide");
    EXPECT_EQ(toString(FourCC("soun")), "soun");
    EXPECT_EQ(toString(FourCC("aac ")), "aac ");
    // Bytes above 127 are characters of that code point.
    EXPECT_EQ(toString(0x41E94243u), "A\xC3\xA9"
                                     "BC");
}

class MediaStatsTest : public ::testing::Test {
protected:
    // Built anew for each test, so its discard baseline already includes trims made by tests that
    // ran earlier in the process.
    MediaStats stats{"HLSCapture"};
};

TEST_F(MediaStatsTest, FreshStatsLogTheWholeEmptyLine) {
    // Compares the complete line, which pins the order of the entries and the zero entries that
    // appear before any buffer arrives. The later tests look only at single entries.
    EXPECT_EQ(stats.log(), "HLSCapture [audioSamplesDropped: 0, videoSamplesDropped: 0, audioSamplesProcessed: 0, "
                           "videoSamplesProcessed: 0, videoDeltaPtsMsNumSamples: 0, audioSampleRateNumSamples: 0, "
                           "audioChannelsNumSamples: 0, audioBitDepthNumSamples: 0, audioDataTypeNumSamples: 0, "
                           "audioInterleavenessNumSamples: 0, audioPacknessNumSamples: 0, "
                           "audioSampleDurationMsNumSamples: 0, audioNumSamplesPerBufferNumSamples: 0, "
                           "audioNumSamplesWrongPts: 0, playThroughDiscardedBlocks: 0, "
                           "playThroughDiscardedFrames: 0]");
}

// The play-through's consumer trims a backlog of `queued` frames down to one 512-frame request.
void playThroughTrims(UInt32 queued) {
    // The helper returns void because the ASSERT macros leave the function with a plain return; a
    // failure here ends the helper, not the calling test.
    constexpr AudioStreamBasicDescription format{48000.0, kAudioFormatLinearPCM, 0x29, 4, 1, 4, 2, 32, 0};
    TPCircularBuffer ring;
    // The largest backlog used here, 5120 frames of two 4-byte channels, takes 40960 bytes of
    // audio and so fits with room for the ring's own headers.
    ASSERT_TRUE(TPCircularBufferInit(&ring, 64 * 1024));
    std::vector<float> left(queued), right(queued);
    AudioBufferListPtr list = makeAudioBufferList(2);
    list->mBuffers[0] = AudioBuffer{1, queued * 4, left.data()};
    list->mBuffers[1] = AudioBuffer{1, queued * 4, right.data()};
    ASSERT_TRUE(WriteAudioBufferListToRingBuffer(list.get(), &ring, &format));
    testing::internal::CaptureStdout(); // the consumer-lag line
    // Asking for 512 frames while more are queued drops the excess, adding queued - 512 frames to
    // the process totals.
    EXPECT_EQ(TPCircularBufferPeekWithFastForward(&ring, &format, 512), 512u);
    // Flushed while the capture is still active, so that buffered output does not appear later in
    // the test's own output.
    ns::flushStandardStreams();
    testing::internal::GetCapturedStdout();
    TPCircularBufferCleanup(&ring);
}

TEST_F(MediaStatsTest, PlayThroughDiscardsOfTheSegmentEndTheLine) {
    // Cuts from the first discard entry to the end of the line, so the closing bracket is checked
    // too and nothing may follow these entries.
    const auto discards = [](const std::string& line) {
        return line.substr(line.find(", playThroughDiscardedBlocks"));
    };
    EXPECT_EQ(discards(stats.log()), ", playThroughDiscardedBlocks: 0, playThroughDiscardedFrames: 0]");
    playThroughTrims(2048);
    playThroughTrims(5120);
    // 2048 - 512 = 1536 and 5120 - 512 = 4608 add up to 6144 frames. This call to log also saves
    // the totals that the next reset uses.
    EXPECT_EQ(discards(stats.log()), ", playThroughDiscardedBlocks: 2, playThroughDiscardedFrames: 6144]");
    // A trim between the line and the new segment is the new segment's.
    playThroughTrims(1600);
    stats.reset();
    // The trim of 1600 frames came after the last line but before the reset, so its 1600 - 512 =
    // 1088 frames show up here.
    EXPECT_EQ(discards(stats.log()), ", playThroughDiscardedBlocks: 1, playThroughDiscardedFrames: 1088]");
    stats.reset();
    EXPECT_EQ(discards(stats.log()), ", playThroughDiscardedBlocks: 0, playThroughDiscardedFrames: 0]");
    // A segment that logged no line starts the next one from the totals at its reset.
    playThroughTrims(1600);
    // The first reset still uses the totals saved by the log call above, so the trim falls into
    // the segment it opens. That segment logs nothing, so the second reset takes the current
    // totals and the trim is left behind.
    stats.reset();
    stats.reset();
    EXPECT_EQ(discards(stats.log()), ", playThroughDiscardedBlocks: 0, playThroughDiscardedFrames: 0]");
}

TEST_F(MediaStatsTest, AudioFormatsAreDescribed) {
    // The timestamps are all in 1/48000 s: the buffers start at 0, 480 and 960, and each lasts
    // about 10 ms, so they join up despite the third one's different rate.
    stats.processed(audioBuffer(interleavedFloat(2, 48000), 480, CMTimeMake(0, 48000)));
    stats.processed(audioBuffer(planarFloat(1, 48000), 480, CMTimeMake(480, 48000)));
    stats.processed(audioBuffer(interleavedInt16(2, 44100.9), 441, CMTimeMake(960, 48000)));
    const std::string line = stats.log();

    EXPECT_EQ(field(line, "audioSamplesProcessed"), "audioSamplesProcessed: 3");
    EXPECT_EQ(field(line, "audioSampleRateNumSamples"), "audioSampleRateNumSamples: 3");
    // The rate 44100.9 is truncated to the key 44100, and numeric key order puts it before 48000
    // although it was added last.
    EXPECT_NE(line.find("audioSampleRateKey44100: 1, audioSampleRateKey48000: 2"), std::string::npos) << line;
    EXPECT_NE(line.find("audioChannelsKey1: 1, audioChannelsKey2: 2"), std::string::npos) << line;
    EXPECT_NE(line.find("audioBitDepthKey16: 1, audioBitDepthKey32: 2"), std::string::npos) << line;
    EXPECT_NE(line.find("audioDataTypeKeyFloat: 2, audioDataTypeKeyInteger: 1"), std::string::npos) << line;
    EXPECT_NE(line.find("audioInterleavenessKeyfalse: 1, audioInterleavenessKeytrue: 2"), std::string::npos) << line;
    EXPECT_NE(line.find("audioPacknessKeytrue: 3"), std::string::npos) << line;
    EXPECT_EQ(field(line, "audioSampleDurationMsMax"), "audioSampleDurationMsMax: 10.00");
    // (480 + 480 + 441) / 3 = 467.
    EXPECT_EQ(field(line, "audioNumSamplesPerBufferMean"), "audioNumSamplesPerBufferMean: 467.00");
    // The third buffer starts where the second ended; all three are continuous.
    EXPECT_EQ(field(line, "audioNumSamplesWrongPts"), "audioNumSamplesWrongPts: 0");
}

TEST_F(MediaStatsTest, AudioGapsAreCountedAcrossSegments) {
    stats.processed(audioBuffer(interleavedFloat(2), 480, CMTimeMake(0, 48000)));
    stats.reset();
    // 480 frames missing, found only because the checker survives the reset.
    stats.processed(audioBuffer(interleavedFloat(2), 480, CMTimeMake(960, 48000)));
    // Starts at 1440, where the late buffer ended (960 + 480). The expectation follows the stream
    // even after a gap, so one gap is counted once and not again for each later buffer.
    stats.processed(audioBuffer(interleavedFloat(2), 480, CMTimeMake(1440, 48000)));
    EXPECT_EQ(field(stats.log(), "audioNumSamplesWrongPts"), "audioNumSamplesWrongPts: 1");
}

TEST_F(MediaStatsTest, UnusableSampleRateIsCountedOnly) {
    // NaN and infinity fail the finiteness test, while 1e19 is finite but above 2^63 (about
    // 9.22e18), so both parts of the range check are exercised.
    for (double rate : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e19}) {
        AudioStreamBasicDescription asbd = interleavedFloat(2);
        asbd.mSampleRate = rate;
        CMFormatDescriptionRef format;
        ASSERT_EQ(CMAudioFormatDescriptionCreate(&asbd, &format), noErr);
        // No audio data is needed, since processing stops at the rate before duration or sample
        // count is read.
        stats.processed(sampleWithFormat(format, CMTimeMake(0, 48000)));
    }
    const std::string line = stats.log();
    EXPECT_EQ(field(line, "audioSamplesProcessed"), "audioSamplesProcessed: 3");
    for (const char* prefix : {"audioSampleRateNumSamples", "audioChannelsNumSamples", "audioBitDepthNumSamples",
                               "audioSampleDurationMsNumSamples", "audioNumSamplesPerBufferNumSamples"}) {
        // Zero in each of these shows that the buffer was left out of all five and not just out of
        // the rate histogram.
        EXPECT_EQ(field(line, prefix), std::string(prefix) + ": 0");
    }
}

TEST_F(MediaStatsTest, VideoSpacingContinuesAcrossReset) {
    stats.processed(videoBuffer(CMTimeMake(0, 600)));
    stats.processed(videoBuffer(CMTimeMake(20, 600)));
    EXPECT_EQ(field(stats.log(), "videoDeltaPtsMsMean"), "videoDeltaPtsMsMean: 33.33");

    stats.reset();
    EXPECT_EQ(field(stats.log(), "videoDeltaPtsMsNumSamples"), "videoDeltaPtsMsNumSamples: 0");
    // The gap is measured from the frame at 20/600 before the reset: 30/600 s is 50 ms. Had the
    // reset forgotten that time, this first frame would have added no value.
    stats.processed(videoBuffer(CMTimeMake(50, 600)));
    const std::string line = stats.log();
    EXPECT_EQ(field(line, "videoDeltaPtsMsMean"), "videoDeltaPtsMsMean: 50.00");
    EXPECT_EQ(field(line, "videoSamplesProcessed"), "videoSamplesProcessed: 1");
}

TEST_F(MediaStatsTest, DroppedBuffersAreOnlyCounted) {
    stats.processed(videoBuffer(CMTimeMake(0, 600)));
    stats.dropped(videoBuffer(CMTimeMake(20, 600)));
    stats.dropped(audioBuffer(interleavedFloat(2), 480, CMTimeMake(0, 48000)));
    stats.dropped(audioBuffer(interleavedFloat(2), 480, CMTimeMake(480, 48000)));
    // A buffer without a format description still has to be counted, here under "void", both as
    // dropped and as processed.
    stats.dropped(sampleWithFormat(nullptr, CMTimeMake(0, 600)));
    stats.processed(sampleWithFormat(nullptr, CMTimeMake(0, 600)));

    const std::string line = stats.log();
    // "void" follows "video" because the kinds are sorted by name, and the spacing count is still
    // 0 because only one video buffer was processed.
    EXPECT_NE(line.find("HLSCapture [audioSamplesDropped: 2, videoSamplesDropped: 1, voidSamplesDropped: 1, "
                        "audioSamplesProcessed: 0, videoSamplesProcessed: 1, voidSamplesProcessed: 1, "
                        "videoDeltaPtsMsNumSamples: 0, audioSampleRateNumSamples: 0"),
              std::string::npos)
        << line;
    // The dropped video did not move the spacing reference.
    stats.processed(videoBuffer(CMTimeMake(60, 600)));
    // 60/600 s from the processed frame at 0 is 100 ms; measured from the dropped frame at 20/600
    // it would be 66.67.
    EXPECT_EQ(field(stats.log(), "videoDeltaPtsMsMean"), "videoDeltaPtsMsMean: 100.00");

    stats.reset();
    // The void key disappears on reset instead of staying at zero, unlike audio and video.
    EXPECT_EQ(field(stats.log(), "voidSamplesDropped"), "<absent voidSamplesDropped>");
}

// A clock that the measured block moves forward.
struct FakeClock {
    double now = 1000.0;
    Benchmark::HostClock clock() {
        // Captures this, so the FakeClock must outlive the Benchmark that holds the function; the
        // tests declare it first for that order of destruction.
        return [this] { return now; };
    }
};

TEST(BenchmarkTest, RunTimesFallIntoFiveMillisecondBuckets) {
    FakeClock time;
    Benchmark bench("Work", 5.0, time.clock());
    // Buckets are named by their lower edge: 4.9 and 0.4 go to 0, 5.2 and 7.3 to 5, and 12.4 to
    // 10. The runs total about 30 ms, far below the 5 s period, so no report empties the histogram
    // in between.
    for (double ms : {4.9, 5.2, 12.4, 7.3, 0.4}) {
        bench.measureExecutionTime([&] { time.now += ms / 1000; });
    }
    EXPECT_EQ(bench.histogram.log(), "WorkExecutingTimeMsNumSamples: 5, WorkExecutingTimeMsKey0: 2, "
                                     "WorkExecutingTimeMsKey5: 2, WorkExecutingTimeMsKey10: 1");
}

TEST(BenchmarkTest, ReportsWhenAMeasurementBeginsAfterThePeriod) {
    FakeClock time;
    // Capture starts before the benchmark exists and ends after the inner scope has released it,
    // so the final report is caught as well.
    testing::internal::CaptureStdout();
    {
        Benchmark bench("Queue", 5.0, time.clock());
        bench.measureExecutionTime([] {});
        // The window opens with the first measurement, at the fake clock's initial 1000.
        EXPECT_EQ(bench.startTimeMeasureWindow, 1000.0);
        time.now += 5.0; // not later than the window's end
        // Begins at exactly 1005, which must not report yet. Its 6 ms run lands in bucket 5.
        bench.measureExecutionTime([&] { time.now += 0.006; });
        time.now += 1.0;
        // Begins at about 1006, past the window's end, so the first two runs are reported and
        // cleared before this one is recorded. That leaves a single sample in the histogram.
        bench.measureExecutionTime([] {});
        EXPECT_EQ(bench.histogram.log(), "QueueExecutingTimeMsNumSamples: 1, QueueExecutingTimeMsKey0: 1");
        // Idle time alone reports nothing; the release reports what is left.
        time.now += 100.0;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(": logIfNecessary(): QueueExecutingTimeMsNumSamples: 2, QueueExecutingTimeMsKey0: 1, "
                       "QueueExecutingTimeMsKey5: 1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(": deinit: QueueExecutingTimeMsNumSamples: 1, QueueExecutingTimeMsKey0: 1\n"), std::string::npos)
        << out;
    // The first and last occurrence being the same means one periodic report only; the check above
    // has already shown that there is one.
    EXPECT_EQ(out.find("logIfNecessary()"), out.rfind("logIfNecessary()")) << out;
}

TEST(BenchmarkTest, ElapsedTimeIsMeasuredOnTheHostClock) {
    int runs = 0;
    // Runs on the real clock, so only a lower bound can be asserted; the counter shows that the
    // block ran exactly once.
    const double elapsed = Benchmark::measureElapsedTime([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_GE(elapsed, 0.0);
}

} // namespace
