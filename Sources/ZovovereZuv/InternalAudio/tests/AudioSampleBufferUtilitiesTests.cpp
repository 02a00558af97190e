/*
 * Small buffers with predictable samples go through the stereo mixdown, the conversion to planes,
 * the deep copy, the buffer list view and the format description. Results are compared exactly,
 * along with their format, frame count and timestamp where these matter. Refused input is checked
 * by status or null result, and armed Core Media failures show that errors reach the caller. The
 * fixture clears those failures after each test.
 */
#include <TestSupport/AudioBuffers.h>

#include "ZovovereZuv/AudioSampleBufferUtilities.h"

#include <CoreMedia/CMTestHooks.h>

#include <gtest/gtest.h>

namespace {

using namespace audiotest;

// Takes a by value and returns it changed; b must be at least as long as a. The gain applies to b
// alone.
std::vector<float> sum(std::vector<float> a, const std::vector<float>& b, float gainB = 1) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] += gainB * b[i];
    }
    return a;
}

std::vector<float> scaled(std::vector<float> a, float gain) {
    for (auto& v : a) {
        v *= gain;
    }
    return a;
}

class SampleBufferUtilities : public ::testing::Test {
protected:
    void TearDown() override { CMTestResetFailures(); }
};

TEST_F(SampleBufferUtilities, MixdownFoldsMicrophonePlanesIntoLeftAndRight) {
    // Both gains and the whole-number ramps are exact in floats, so the sums can be compared with
    // == and no tolerance.
    const float sys = 0.5f, mic = 3.0f;
    const struct {
        UInt32 channels;
        // Planes 0 and 1 are system left and right, the microphone starts at plane 2. Its channels
        // alternate between left and right, and a last one without a partner goes to both sides:
        // with 5 channels, plane 4 is added to each. Only the first inner list is read.
        std::vector<std::vector<int>> left, right; // mic planes added to each side
    } cases[] = {
        {3, {{2}}, {{2}}},
        {4, {{2}}, {{3}}},
        {5, {{2, 4}}, {{3, 4}}},
        {6, {{2, 4}}, {{3, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const Planes in = rampPlanes(c.channels, 64);
        const CMTime pts = CMTimeMake(4800, 48000);
        const auto result = multiChannelMixdownToStereo(makePlanar(in, pts), sys, mic);
        ASSERT_TRUE(result) << result.status();
        const auto& out = result.value();
        EXPECT_EQ(asbdOf(out), planarFloat(2));
        EXPECT_EQ(CMSampleBufferGetNumSamples(out), 64);
        EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(out), pts), 0);
        // For 3 channels, frame 0 holds 0, 1000 and 2000: left is 0 * 0.5 + 2000 * 3 = 6000 and
        // right is 1000 * 0.5 + 6000 = 6500.
        std::vector<float> left = scaled(in[0], sys), right = scaled(in[1], sys);
        for (int k : c.left[0]) {
            left = sum(left, in[k], mic);
        }
        for (int k : c.right[0]) {
            right = sum(right, in[k], mic);
        }
        const Planes got = planesOf(out);
        EXPECT_EQ(got[0], left);
        EXPECT_EQ(got[1], right);
    }
}

// With no microphone planes to fold in, the very same buffer comes back and the gains are not
// applied, although neither of them is 1.
TEST_F(SampleBufferUtilities, MixdownOfStereoIsTheSameBufferUntouched) {
    const Planes in = rampPlanes(2, 32);
    const auto buffer = makePlanar(in);
    const auto result = multiChannelMixdownToStereo(buffer, 0.25f, 4.0f);
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value(), buffer);
    EXPECT_EQ(planesOf(buffer), in);
}

TEST_F(SampleBufferUtilities, MixdownRefusesWhatIsNotPlanarFloatAudio) {
    const std::vector<float> frames(64, 0.1f);
    const std::vector<SInt16> ints(64, 1);
    // Too few channels give -50, the system's parameter error; samples in a layout or type the
    // mixdown does not handle give -4.
    const struct {
        const char* what;
        CMSampleBufferRef buffer;
        OSStatus status;
    } cases[] = {
        {"mono", makePlanar(rampPlanes(1, 16)), -50},
        {"no channels", makeBuffer(planarFloat(0), frames.data(), 64, 16, kCMTimeZero), -50},
        {"interleaved", makeBuffer(interleavedFloat(2), frames.data(), 64 * 4, 32, kCMTimeZero), -4},
        {"integer", makeBuffer(interleavedInt16(2), ints.data(), 64 * 2, 32, kCMTimeZero), -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(multiChannelMixdownToStereo(c.buffer, 1, 1).status(), c.status);
    }
    // A failing copy must return Core Media's own status, not one of the two codes above.
    CMTestFailNextCalls(CMTestCall::BlockBufferCopyDataBytes, -12345);
    EXPECT_EQ(multiChannelMixdownToStereo(makePlanar(rampPlanes(3, 16)), 1, 1).status(), -12345);
}

TEST_F(SampleBufferUtilities, InterleavedFloatBecomesPlanes) {
    const UInt32 channels = 3;
    const std::size_t frames = 50;
    std::vector<float> interleaved(channels * frames);
    for (std::size_t j = 0; j < frames; ++j) {
        for (UInt32 i = 0; i < channels; ++i) {
            // Index 7 is frame 2 of channel 1 and holds 1002, the value rampPlanes puts at the
            // same place in its planes.
            interleaved[j * channels + i] = static_cast<float>(i * 1000 + j);
        }
    }
    const CMTime pts = CMTimeMake(123456, 44100);
    const auto in =
        makeBuffer(interleavedFloat(channels, 44100), interleaved.data(), interleaved.size() * 4, frames, pts);
    const auto out = interleavedToNonInterleaved(in);
    ASSERT_TRUE(out);
    EXPECT_EQ(asbdOf(out), planarFloat(channels, 44100));
    EXPECT_EQ(CMSampleBufferGetNumSamples(out), static_cast<CMItemCount>(frames));
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(out), pts), 0);
    EXPECT_EQ(planesOf(out), rampPlanes(channels, frames));
}

TEST_F(SampleBufferUtilities, InterleavedConversionPassesMonoAndRefusesOtherSamples) {
    // A single channel has the same layout either way, so the input itself is returned.
    const auto mono = makePlanar(rampPlanes(1, 16));
    EXPECT_EQ(interleavedToNonInterleaved(mono), mono);
    const std::vector<SInt16> ints(64, 1);
    EXPECT_EQ(interleavedToNonInterleaved(makeBuffer(interleavedInt16(2), ints.data(), 128, 32, kCMTimeZero)), nullptr);
    // Already planar: not this conversion's input.
    EXPECT_EQ(interleavedToNonInterleaved(makePlanar(rampPlanes(2, 16))), nullptr);
    // 64-bit floats would be read as pairs of 32-bit ones.
    std::vector<double> doubles(32, 0.5);
    // Two packed 8-byte channels make 16 bytes per frame. The layout is interleaved float like the
    // accepted input, so only the sample width can cause the refusal.
    AudioStreamBasicDescription wide{
        48000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 16, 1, 16, 2, 64, 0};
    EXPECT_EQ(interleavedToNonInterleaved(makeBuffer(wide, doubles.data(), 256, 16, kCMTimeZero)), nullptr);
}

TEST_F(SampleBufferUtilities, DeepCopyOwnsItsSamples) {
    std::vector<float> stereo(2 * 100);
    for (std::size_t i = 0; i < stereo.size(); ++i) {
        stereo[i] = static_cast<float>(i) * 0.25f;
    }
    const CMTime pts = CMTimeMake(960, 48000);
    auto source = makeBuffer(interleavedFloat(2), stereo.data(), stereo.size() * 4, 100, pts);
    const auto copy = deepCopy(source);
    ASSERT_TRUE(copy);
    source.reset(); // its memory is scribbled over and freed now

    // One size entry stands for all samples: 8 bytes, which is two interleaved channels of 4
    // bytes.
    std::size_t size = 0;
    CMItemCount entries = 0;
    ASSERT_EQ(CMSampleBufferGetSampleSizeArray(copy, 1, &size, &entries), noErr);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(size, 8u);
    EXPECT_TRUE(CMSampleBufferDataIsReady(copy));
    EXPECT_EQ(CMSampleBufferGetNumSamples(copy), 100);
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(copy), pts), 0);
    // The duration follows from 100 frames at 48000 Hz; it was never passed in.
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetDuration(copy), CMTimeMake(100, 48000)), 0);
    EXPECT_EQ(asbdOf(copy), interleavedFloat(2));
    std::vector<float> got(stereo.size());
    ASSERT_EQ(CMBlockBufferCopyDataBytes(CMSampleBufferGetDataBuffer(copy), 0, got.size() * 4, got.data()), noErr);
    EXPECT_EQ(got, stereo);

    // Planar input takes the same path and must keep its plane order.
    const auto planar = deepCopy(makePlanar(rampPlanes(3, 40)));
    ASSERT_TRUE(planar);
    EXPECT_EQ(planesOf(planar), rampPlanes(3, 40));
}

TEST_F(SampleBufferUtilities, DeepCopyFailsWithoutReadySamples) {
    CMFormatDescriptionRef format;
    const auto asbd = planarFloat(2);
    ASSERT_EQ(CMAudioFormatDescriptionCreate(&asbd, &format), noErr);
    CMSampleBufferRef notReady;
    ASSERT_EQ(
        CMAudioSampleBufferCreateWithPacketDescriptions(nullptr, false, format, 16, kCMTimeZero, nullptr, &notReady),
        noErr);
    // The buffer has a format and 16 frames but no data, so there is nothing to copy.
    EXPECT_EQ(deepCopy(notReady), nullptr);
    // Here the source is valid and attaching the samples to the new buffer fails, which also has
    // to end in null instead of a buffer without data.
    CMTestFailNextCalls(CMTestCall::SampleBufferSetDataBufferFromAudioBufferList, -1);
    EXPECT_EQ(deepCopy(makePlanar(rampPlanes(2, 16))), nullptr);
}

TEST_F(SampleBufferUtilities, AudioBufferListViewsEachPlane) {
    const auto buffer = makePlanar(rampPlanes(3, 20));
    const auto list = asAudioBufferList(buffer);
    ASSERT_TRUE(list);
    const AudioBufferList* abl = list.value()->audioBufferList();
    ASSERT_EQ(abl->mNumberBuffers, 3u);
    for (UInt32 k = 0; k < 3; ++k) {
        EXPECT_EQ(abl->mBuffers[k].mNumberChannels, 1u);
        // Each plane holds 20 frames of 4 bytes, thus 80 bytes, and sample 5 of plane 2 is 2005.
        ASSERT_EQ(abl->mBuffers[k].mDataByteSize, 80u);
        EXPECT_EQ(static_cast<const float*>(abl->mBuffers[k].mData)[5], static_cast<float>(k * 1000 + 5));
    }
    const std::vector<float> frames(40, 0.0f);
    const auto interleaved =
        asAudioBufferList(makeBuffer(interleavedFloat(2), frames.data(), frames.size() * 4, 20, kCMTimeZero));
    ASSERT_TRUE(interleaved);
    // Interleaved audio is seen as one buffer of two channels, so code walking the list must look
    // at mNumberChannels too.
    EXPECT_EQ(interleaved.value()->audioBufferList()->mNumberBuffers, 1u);
    EXPECT_EQ(interleaved.value()->audioBufferList()->mBuffers[0].mNumberChannels, 2u);

    // The buffer that worked above now fails, and the status comes through unchanged.
    CMTestFailNextCalls(CMTestCall::SampleBufferGetAudioBufferListWithRetainedBlockBuffer, -777);
    EXPECT_EQ(asAudioBufferList(buffer).status(), -777);
}

TEST_F(SampleBufferUtilities, StandardFormatReplacesOnlyTheChannelCount) {
    auto asbd = planarFloat(5, 44100);
    const auto stereo = standardFormatDescription(asbd, 2);
    ASSERT_TRUE(stereo);
    // The expected description is the input with this one field changed. That suffices for planar
    // audio, where the byte sizes describe a single channel.
    asbd.mChannelsPerFrame = 2;
    EXPECT_EQ(*CMAudioFormatDescriptionGetStreamBasicDescription(stereo.value()), asbd);
    // Interleaved byte sizes depend on the channel count, so swapping the count alone would not
    // do; such input is refused even when the count stays the same.
    EXPECT_EQ(standardFormatDescription(interleavedFloat(2), 2).status(), -50);
}

} // namespace
