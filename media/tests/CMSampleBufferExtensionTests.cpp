/*
 * Checks the free functions that read media type, times, readiness and attachments from a
 * CMSampleBuffer, and adjustTime, which returns a buffer whose timing is moved earlier. Builders
 * at the top make small audio, video and format-less buffers, the tests hand these to the
 * functions, and expectTime compares the times that come back. Nothing is encoded or decoded, so
 * the content of the block buffers does not matter. Failures are injected through CoreMedia test
 * hooks that are not tied to one buffer, so a test using them has to clear them before it expects
 * success again.
 */
#include "media/CMSampleBufferExtension.h"
#include "media/SampleBufferAdjustmentError.h"

#include <CoreMedia/CMTestHooks.h>
#include <TestSupport/FloatPcm.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The builders use EXPECT and not ASSERT because a fatal gtest assertion can only stand in a
// function returning void.
CMFormatDescriptionRef monoFloat(double rate) {
    const AudioStreamBasicDescription asbd = testsupport::interleavedFloatPcm(rate, 1);
    CMFormatDescriptionRef desc;
    EXPECT_EQ(noErr, CMAudioFormatDescriptionCreate(&asbd, &desc));
    return desc;
}

// One mono 32-bit float makes 4 bytes per frame, so 441 frames take 1764 bytes and last 10 ms at
// the fixed 44100 Hz.
CMSampleBufferRef audio(CMItemCount frames, CMTime pts, bool isReady = true) {
    CMBlockBufferRef block;
    EXPECT_EQ(noErr, CMBlockBufferCreateWithMemoryBlock(nullptr, std::size_t(frames) * 4, nullptr, 0,
                                                        std::size_t(frames) * 4, 0, &block));
    CMSampleBufferRef sbuf;
    EXPECT_EQ(noErr, CMAudioSampleBufferCreateWithPacketDescriptions(block, isReady, monoFloat(44100), frames, pts,
                                                                     nullptr, &sbuf));
    return sbuf;
}

// Encoded-video-like buffer: the given timing entries over as many samples (or one shared entry).
CMSampleBufferRef video(const std::vector<CMSampleTimingInfo>& timing, CMItemCount samples) {
    CMFormatDescriptionRef desc;
    EXPECT_EQ(noErr, CMVideoFormatDescriptionCreate(kCMVideoCodecType_H264, 64, 48, &desc));
    CMBlockBufferRef block;
    EXPECT_EQ(noErr, CMBlockBufferCreateWithMemoryBlock(nullptr, 16, nullptr, 0, 16, 0, &block));
    CMSampleBufferRef sbuf;
    // The entry count comes from the vector and the sample count from the caller, so one entry can
    // cover several samples. No sample sizes are given.
    EXPECT_EQ(noErr, CMSampleBufferCreate(block, true, desc, samples, CMItemCount(timing.size()), timing.data(), 0,
                                          nullptr, &sbuf));
    return sbuf;
}

// With no format description and no timing entry, both the media type and the end time have
// nothing to be read from.
CMSampleBufferRef withoutFormat(CMItemCount samples) {
    CMSampleBufferRef sbuf;
    EXPECT_EQ(noErr, CMSampleBufferCreate(nullptr, true, nullptr, samples, 0, nullptr, 0, nullptr, &sbuf));
    return sbuf;
}

void expectTime(const CMTime& expected, const CMTime& actual) {
    // The comparison is by value across timescales, so 441/44100 equals 1/100. Validity is checked
    // separately below.
    EXPECT_EQ(0, CMTimeCompare(expected, actual))
        << CMTimeCopyDescription(expected) << " vs " << CMTimeCopyDescription(actual);
    EXPECT_EQ(CMTIME_IS_VALID(expected), CMTIME_IS_VALID(actual));
}

TEST(SampleBufferExtension, MediaTypeAndTimes) {
    // 441 frames at 44100 Hz are 1/100 s, so a start at 1 s gives an end of 101/100 s.
    const CMSampleBufferRef sound = audio(441, CMTimeMake(1, 1));
    EXPECT_EQ(kCMMediaType_Audio, mediaType(sound));
    EXPECT_TRUE(isAudio(sound));
    EXPECT_FALSE(isVideo(sound));
    expectTime(CMTimeMake(1, 1), presentation(sound));
    expectTime(CMTimeMake(441, 44100), timeDuration(sound));
    expectTime(CMTimeMake(101, 100), endTime(sound));
    EXPECT_TRUE(ready(sound));
    EXPECT_FALSE(ready(audio(441, CMTimeMake(1, 1), false)));

    const CMSampleBufferRef frame = video({{CMTimeMake(1, 30), CMTimeMake(7, 30), kCMTimeInvalid}}, 1);
    EXPECT_EQ(kCMMediaType_Video, mediaType(frame));
    EXPECT_TRUE(isVideo(frame));
    EXPECT_FALSE(isAudio(frame));

    // Without a format the type is nullopt, and both isVideo and isAudio must answer false instead
    // of one being the fallback for the other.
    const CMSampleBufferRef bare = withoutFormat(1);
    EXPECT_EQ(std::nullopt, mediaType(bare));
    EXPECT_FALSE(isVideo(bare));
    EXPECT_FALSE(isAudio(bare));
    EXPECT_FALSE(CMTIME_IS_VALID(endTime(bare)));
}

struct AttachmentCase {
    const char* name;
    std::vector<CMSampleAttachmentDictionary> attachments; // empty: the array is created empty
    // nullopt means that no Boolean was found, which is a different answer from a stored false.
    std::optional<bool> expected;
};

TEST(SampleBufferExtension, AttachmentValueIsReadFromTheFirstSampleOnly) {
    const std::string notSync(kCMSampleAttachmentKey_NotSync);
    const AttachmentCase cases[] = {
        {"true", {{{notSync, true}}}, true},
        {"false", {{{notSync, false}}}, false},
        {"key absent", {{{"DependsOnOthers", true}}}, std::nullopt},
        {"a number is not a Boolean", {{{notSync, std::int64_t(1)}}}, std::nullopt},
        {"a text is not a Boolean", {{{notSync, std::string("true")}}}, std::nullopt},
        {"only the first sample counts", {{}, {{notSync, true}}}, std::nullopt},
        {"empty array", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CMItemCount samples = CMItemCount(c.attachments.size());
        const CMSampleBufferRef sbuf =
            video({{CMTimeMake(1, 30), kCMTimeZero, kCMTimeInvalid}}, samples == 0 ? 0 : samples);
        // Passing true creates the array if there is none, and the returned pointer gives direct
        // access to the buffer's own array, so the assignment below replaces its content.
        CMSampleAttachmentsArray* array = CMSampleBufferGetSampleAttachmentsArray(sbuf, true);
        ASSERT_NE(nullptr, array);
        *array = c.attachments;
        EXPECT_EQ(c.expected, getAttachmentValue(sbuf, kCMSampleAttachmentKey_NotSync));
    }
}

TEST(SampleBufferExtension, AskingForAnAttachmentCreatesNoArray) {
    const CMSampleBufferRef sbuf = video({{CMTimeMake(1, 30), kCMTimeZero, kCMTimeInvalid}}, 1);
    // The order matters: the lookup runs first, then the query with false, which does not create
    // an array, shows that the lookup left none behind.
    EXPECT_EQ(std::nullopt, getAttachmentValue(sbuf, kCMSampleAttachmentKey_NotSync));
    EXPECT_EQ(nullptr, CMSampleBufferGetSampleAttachmentsArray(sbuf, false));
}

TEST(SampleBufferExtension, AdjustTimeMovesEveryEntryEarlier) {
    const std::vector<CMSampleTimingInfo> timing = {
        {CMTimeMake(1, 30), CMTimeMake(40, 30), CMTimeMake(39, 30)},
        {CMTimeMake(1, 30), CMTimeMake(42, 30), kCMTimeInvalid},
        {CMTimeMake(2, 30), CMTimeMake(41, 30), CMTimeMake(41, 30)},
    };
    // The presentation times run 40, 42, 41, as with reordered frames, and the middle entry has no
    // decode time. A shift computed from the first entry alone would not pass.
    const CMSampleBufferRef original = video(timing, 3);
    CMSampleBufferGetSampleAttachmentsArray(original, true)->at(0)[std::string(kCMSampleAttachmentKey_NotSync)] = true;
    // A host-clock offset against a 30 fps timeline: 1/3 s plus one nanosecond.
    const CMTime offset = CMTimeMake(333333334, 1000000000);

    const CMSampleBufferRef moved = adjustTime(original, offset);
    std::vector<CMSampleTimingInfo> out(3);
    CMItemCount count = 0;
    ASSERT_EQ(noErr, CMSampleBufferGetSampleTimingInfoArray(moved, 3, out.data(), &count));
    ASSERT_EQ(3, count);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expectTime(timing[i].duration, out[i].duration);
        // The expected value goes through the same CMTimeSubtract, so rounding agrees. For the
        // second entry, an invalid decode time minus the offset stays invalid.
        expectTime(CMTimeSubtract(timing[i].presentationTimeStamp, offset), out[i].presentationTimeStamp);
        expectTime(CMTimeSubtract(timing[i].decodeTimeStamp, offset), out[i].decodeTimeStamp);
    }
    EXPECT_FALSE(CMTIME_IS_VALID(out[1].decodeTimeStamp));
    // 4/3 s - 333333334 ns has no common 32-bit timescale: 999999999.33 ns rounds to the nanosecond.
    expectTime(CMTimeMake(999999999, 1000000000), presentation(moved));
    EXPECT_EQ(true, getAttachmentValue(moved, kCMSampleAttachmentKey_NotSync));
    // The data buffer is the same object, so the moved sample shares its bytes with the original.
    // The next line shows that the original keeps its own timing.
    EXPECT_EQ(CMSampleBufferGetDataBuffer(original), CMSampleBufferGetDataBuffer(moved));
    expectTime(CMTimeMake(40, 30), presentation(original));

    // One shared entry over many audio frames.
    const CMSampleBufferRef sound = audio(1024, CMTimeMake(44100 * 3, 44100));
    const CMSampleBufferRef earlier = adjustTime(sound, CMTimeMake(2, 1));
    expectTime(CMTimeMake(1, 1), presentation(earlier));
    expectTime(CMTimeMake(1024, 44100), timeDuration(earlier));
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(earlier)));
}

TEST(SampleBufferExtension, AdjustTimeFailureThrowsTheAdjustmentError) {
    const CMSampleBufferRef sound = audio(16, CMTimeMake(5, 1));
    // The injected status does not reach the caller: the error names its case and reports code 0.
    CMTestFailNextCalls(CMTestCall::SampleBufferCreateCopyWithNewTiming, kCMSampleBufferError_AllocationFailed);
    try {
        adjustTime(sound, CMTimeMake(1, 1));
        FAIL() << "no error thrown";
    } catch (const SampleBufferAdjustmentError& error) {
        EXPECT_EQ(SampleBufferAdjustmentError::Case::failedToCreateNewBuffer, error.errorCase());
        EXPECT_EQ("failedToCreateNewBuffer", error.description());
        EXPECT_EQ(0, error.code());
    }
    // This makes the earlier step fail, reading the timing entries, which must surface as the same
    // exception type.
    CMTestFailNextCalls(CMTestCall::SampleBufferGetSampleTimingInfoArray, -1);
    EXPECT_THROW(adjustTime(sound, CMTimeMake(1, 1)), SampleBufferAdjustmentError);
    // Without this reset an injected failure could still be pending for the last call, which must
    // succeed and move 5 s to 4 s.
    CMTestResetFailures();
    expectTime(CMTimeMake(4, 1), presentation(adjustTime(sound, CMTimeMake(1, 1))));
}

} // namespace
