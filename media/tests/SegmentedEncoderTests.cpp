// The core both segmented encoders split by: when the next segment is due, what it is called, and which
// settings are refused. Plain values, no files.

#include "media/SegmentedEncoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CMSampleBufferRef timed(CMTime duration) {
    const CMSampleTimingInfo timing{duration, CMTimeMake(1, 30), kCMTimeInvalid};
    CMSampleBufferRef buffer;
    EXPECT_EQ(CMSampleBufferCreate(nullptr, true, nullptr, 1, 1, &timing, 0, nullptr, &buffer), noErr);
    return buffer;
}

// Buffers counted until the first split, and what the split reported.
struct FirstSplit {
    int buffers = 0;
    double counted = 0;
};

FirstSplit firstSplit(media::SegmentedEncoderCore& core, CMTime duration) {
    const CMSampleBufferRef buffer = timed(duration);
    ns::LockGuard hold(core.lock);
    for (int n = 1; n <= 10000; ++n) {
        if (const auto counted = core.countTowardsSplit(buffer)) {
            return {n, CMTimeGetSeconds(*counted)};
        }
    }
    return {};
}

TEST(SegmentedEncoderCore, SplitsOnlyOnceMoreThanTheSegmentWasCounted) {
    struct Case {
        const char* name;
        std::int64_t fps;
        double segment;
        CMTime duration;
        int buffers;
        double counted;
    };
    const Case cases[] = {
        // 150 frames of 1/30 s make exactly 5 s, which is not more.
        {"exact 30 fps", 30, 5.0, CMTimeMake(1, 30), 151, 151.0 / 30},
        // A buffer without a valid duration counts 1/fps s.
        {"no duration at 25 fps", 25, 5.0, kCMTimeInvalid, 126, 126.0 / 25},
        // The threshold is whole seconds: 4.6 s gives 5 s.
        {"rounded threshold", 30, 4.6, CMTimeMake(1, 30), 151, 151.0 / 30},
        {"long buffers", 30, 5.0, CMTimeMake(2, 1), 3, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::SegmentedEncoderCore core(ns::URL::fileURLWithPath("/rec/playlist.m3u8"), ".ts", c.fps, c.segment);
        const FirstSplit first = firstSplit(core, c.duration);
        EXPECT_EQ(first.buffers, c.buffers);
        EXPECT_DOUBLE_EQ(first.counted, c.counted);
        // The count starts again from zero after a split.
        EXPECT_EQ(firstSplit(core, c.duration).buffers, c.buffers);
    }
}

TEST(SegmentedEncoderCore, SegmentsAreNumberedFromZeroBesideThePlaylist) {
    for (const std::string suffix : {".ts", ""}) {
        media::SegmentedEncoderCore core(ns::URL::fileURLWithPath("/rec/out/playlist.m3u8"), suffix, 30, 5.0);
        ns::LockGuard hold(core.lock);
        std::vector<std::string> paths;
        for (int i = 0; i < 11; ++i) {
            paths.push_back(core.nextSegmentUrl().path());
        }
        EXPECT_EQ(paths.front(), "/rec/out/0" + suffix);
        EXPECT_EQ(paths[1], "/rec/out/1" + suffix);
        EXPECT_EQ(paths.back(), "/rec/out/10" + suffix);
    }
}

TEST(SegmentedEncoderCore, SettingsThatGiveNoPictureOrSplitEveryFrameAreRefused) {
    using Case = media::SegmentedEncoderConfigurationError::Case;
    struct Bad {
        std::int64_t width, height, fps;
        double segment;
        Case expected;
        const char* description;
    };
    const Bad cases[] = {
        {0, 360, 30, 5.0, Case::invalidSize, "invalidSize(\"0x360\")"},
        {640, -2, 30, 5.0, Case::invalidSize, "invalidSize(\"640x-2\")"},
        {640, 360, 0, 5.0, Case::invalidFrameRate, "invalidFrameRate(\"0\")"},
        {640, 360, 30, 0.49, Case::invalidSegmentDuration, "invalidSegmentDuration(\"0.49\")"},
    };
    for (const Bad& c : cases) {
        try {
            media::checkSegmentedEncoderSettings(c.width, c.height, c.fps, c.segment, "HlsEncoder");
            ADD_FAILURE() << c.description << " was accepted";
        } catch (const media::SegmentedEncoderConfigurationError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            EXPECT_EQ(error.domain(), "OvrelClientRecorder.HlsEncoder.ConfigurationError");
            EXPECT_NE(error.description().find(c.description), std::string::npos) << error.description();
        }
    }
    EXPECT_NO_THROW(media::checkSegmentedEncoderSettings(1, 1, 1, 0.5, "HlsEncoder"));
}

} // namespace
