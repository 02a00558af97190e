/*
 * Checks the echo canceller adapter against the library it wraps by giving both the same synthetic
 * audio. A seeded generator produces buffers for the adapter and keeps their samples, and a
 * reference routine later replays those samples through the library one frame at a time. The
 * adapter must match that reference exactly on the microphone plane and pass the system planes
 * through unchanged. Further tests cover frame sizes, timestamps, printed messages and the formats
 * that are refused.
 */
#include <TestSupport/AudioBuffers.h>

#include "ZovovereZuv/WebRTCAcousticEchoCanceller.h"

#include "ovrel_audio_processing/ovrel_audio_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using namespace audiotest;

// A deterministic aggregate stream: system sound on planes 0 and 1, and microphone planes that hear a
// talker of their own and a delayed, quieter copy of the system sound.
class AggregateStream {
public:
    AggregateStream(UInt32 channels, Float64 rate) : channels_(channels), rate_(rate) {}

    // Appends each new sample to all_ as well, so the reference can replay exactly what the
    // adapter received. Timestamps run on from position_: after a first buffer of 512 frames, the
    // next one starts at 512 / rate_. Needs at least two channels, since planes 0 and 1 are
    // written unconditionally.
    CMSampleBufferRef next(std::size_t frames) {
        Planes planes(channels_, std::vector<float>(frames));
        for (std::size_t j = 0; j < frames; ++j) {
            const float l = noise(), r = noise();
            history_.push_back(0.5f * (l + r));
            planes[0][j] = l;
            planes[1][j] = r;
            // The newest sample sits at size() - 1, so size() - 241 lies 240 frames back, or 5 ms
            // at 48000 Hz. The first 240 frames have no echo, and the 241st reads index 0. Because
            // history_ outlives the call, the echo carries across buffer boundaries.
            const float echo = history_.size() > 240 ? 0.4f * history_[history_.size() - 241] : 0.0f;
            for (UInt32 k = 2; k < channels_; ++k) {
                // The talker's level grows with the plane number, 0.2 for plane 2 and 0.3 for
                // plane 3, so picking the wrong microphone plane or skipping the mixdown changes
                // the result.
                planes[k][j] = echo + 0.1f * static_cast<float>(k) * noise();
            }
        }
        for (UInt32 k = 0; k < channels_; ++k) {
            all_.resize(channels_);
            all_[k].insert(all_[k].end(), planes[k].begin(), planes[k].end());
        }
        auto buffer =
            makePlanar(planes, CMTimeMake(static_cast<CMTimeValue>(position_), static_cast<CMTimeScale>(rate_)), rate_);
        position_ += frames;
        return buffer;
    }

    const std::vector<float>& plane(UInt32 k) const { return all_[k]; }

private:
    float noise() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        // The top 24 bits divided by 2^24 give a value in [0, 1), so the result lies in [-0.25,
        // 0.25). The unsigned multiplication above wraps by definition, which keeps the sequence
        // repeatable.
        return static_cast<float>(static_cast<double>(state_ >> 40) / double(1ull << 24) - 0.5) * 0.5f;
    }

    UInt32 channels_;
    Float64 rate_;
    std::uint64_t state_ = 42;
    std::vector<float> history_;
    Planes all_;
    std::size_t position_ = 0;
};

// What the library makes of the stream when driven directly, frame by frame: the far end is the mean of the
// system channels, the near end the microphone (the mean of the first two microphone planes).
std::vector<float> referenceMicrophone(const AggregateStream& stream, UInt32 channels, int32_t rate,
                                       std::size_t frames) {
    // An echo canceller adapts as it hears more, so a single instance has to see all frames in
    // order.
    std::unique_ptr<void, void (*)(void*)> aec(OvrelWebRtcAECCreate(rate), OvrelWebRtcAECDestroy);
    const auto n = static_cast<std::size_t>(OvrelWebRtcAECGetInputNumFrames(aec.get()));
    std::vector<float> out;
    // A tail shorter than n is dropped: 1000 frames with n = 480 give 960 output samples.
    for (std::size_t start = 0; start + n <= frames; start += n) {
        std::vector<float> far(n), near(n);
        for (std::size_t j = 0; j < n; ++j) {
            far[j] = (stream.plane(0)[start + j] + stream.plane(1)[start + j]) * 0.5f;
            near[j] = channels == 3 ? stream.plane(2)[start + j]
                                    : (stream.plane(2)[start + j] + stream.plane(3)[start + j]) * 0.5f;
        }
        // near is both input and output; the call overwrites it with the processed microphone,
        // which is then appended.
        OvrelWebRtcAECRemoveEchoes(aec.get(), far.data(), near.data());
        out.insert(out.end(), near.begin(), near.end());
    }
    return out;
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(EchoCancellerAdapter, OutputsOneLibraryFrameAtATimeBehindTheInput) {
    testing::internal::CaptureStdout();
    const auto aec = WebRTCAcousticEchoCanceller::create(planarFloat(3, 44100));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Create OvrelWebRtcAEC: 441\n");
    ASSERT_TRUE(aec);
    AggregateStream stream(3, 44100);
    std::vector<float> mic, left, right;
    // Since 426 is still below 441, each of the six calls yields exactly one frame. A seventh
    // would have 426 + 512 = 938 frames at hand, enough for two, and the size check below would no
    // longer fit.
    for (int i = 0; i < 6; ++i) { // 71 frames stay behind each time, 426 in all
        SCOPED_TRACE(i);
        const auto out = aec->removeEchoes(stream.next(512));
        ASSERT_TRUE(out);
        EXPECT_EQ(CMSampleBufferGetNumSamples(out), 441);
        // Stamps follow the output position: the second buffer starts at 441, not at 512 where its
        // input began.
        EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(out), CMTimeMake(441 * i, 44100)), 0);
        EXPECT_EQ(asbdOf(out), planarFloat(3, 44100));
        const Planes planes = planesOf(out);
        left.insert(left.end(), planes[0].begin(), planes[0].end());
        right.insert(right.end(), planes[1].begin(), planes[1].end());
        mic.insert(mic.end(), planes[2].begin(), planes[2].end());
    }
    // System sound passes bit for bit; the microphone is what the library makes of it.
    const std::size_t frames = 6 * 441;
    // Each plane of the stream holds 6 * 512 = 3072 samples but only 2646 have come out, so just
    // that prefix is compared.
    EXPECT_EQ(left, std::vector<float>(stream.plane(0).begin(), stream.plane(0).begin() + frames));
    EXPECT_EQ(right, std::vector<float>(stream.plane(1).begin(), stream.plane(1).begin() + frames));
    // Exact float equality works because both sides run the same library on the same frames in the
    // same order; a shifted frame boundary would break it.
    EXPECT_EQ(mic, referenceMicrophone(stream, 3, 44100, frames));
    double energy = 0;
    for (float v : mic) {
        energy += v * v;
    }
    EXPECT_GT(energy, 1.0); // the talker is kept, so a mix-up of the two ends would show
}

TEST(EchoCancellerAdapter, SeveralLibraryFramesAreJoinedPlaneByPlane) {
    // Four channels have two microphone planes to average; six have two more, which the reference
    // ignores and the warning is about. The expected count covers creation and the first buffer
    // together, as both run inside the capture.
    const struct {
        UInt32 channels;
        std::size_t warningLines;
    } cases[] = {{3, 0}, {4, 0}, {6, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        testing::internal::CaptureStdout();
        const auto aec = WebRTCAcousticEchoCanceller::create(planarFloat(c.channels, 48000));
        ASSERT_TRUE(aec);
        AggregateStream stream(c.channels, 48000);
        const auto out = aec->removeEchoes(stream.next(1024)); // two frames of 480, 64 frames stay queued
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(out);
        EXPECT_EQ(count(printed, "ERROR: multichannel mic mixdown unimplemented, discarding channels > 2"),
                  c.warningLines);
        EXPECT_EQ(CMSampleBufferGetNumSamples(out), 960);
        EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(out), kCMTimeZero), 0);
        const Planes planes = planesOf(out);
        // The output has the system pair and one microphone plane whatever the input's channel
        // count. Stopping here on a mismatch protects the indexing below.
        ASSERT_EQ(planes.size(), 3u);
        EXPECT_EQ(planes[0], std::vector<float>(stream.plane(0).begin(), stream.plane(0).begin() + 960));
        EXPECT_EQ(planes[1], std::vector<float>(stream.plane(1).begin(), stream.plane(1).begin() + 960));
        EXPECT_EQ(planes[2], referenceMicrophone(stream, c.channels, 48000, 960));

        // The queued 64 frames and 416 more complete the next frame, stamped right after the first two.
        const auto next = aec->removeEchoes(stream.next(416));
        ASSERT_TRUE(next);
        EXPECT_EQ(CMSampleBufferGetNumSamples(next), 480);
        EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(next), CMTimeMake(960, 48000)), 0);
    }
}

TEST(EchoCancellerAdapter, BuffersWithoutAFrameOrMicrophoneGiveNothing) {
    const auto aec = WebRTCAcousticEchoCanceller::create(planarFloat(2, 48000));
    ASSERT_TRUE(aec);
    testing::internal::CaptureStdout();
    // 479 frames are one short of 480. The next 100 make 579, so a frame is complete and the
    // missing microphone becomes the reason for the null; the message is expected once over both
    // calls.
    EXPECT_EQ(aec->removeEchoes(makePlanar(rampPlanes(2, 479))), nullptr); // not a whole frame yet
    EXPECT_EQ(aec->removeEchoes(makePlanar(rampPlanes(2, 100))), nullptr); // no microphone
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(printed, "ERROR: removeEchoes called on non internal audio sample buffer"), 1u) << printed;
    // Another format than the first is refused.
    EXPECT_EQ(aec->removeEchoes(makePlanar(rampPlanes(3, 960))), nullptr);
}

TEST(EchoCancellerAdapter, CreationNeedsAPlanarStreamAtARateOfTheLibrary) {
    // Converting NaN or 1e12 to a 32-bit integer is undefined in C++, so the last two rows need a
    // check ahead of any such conversion. All rows must fail silently, without the line that a
    // successful creation prints.
    const struct {
        const char* what;
        AudioStreamBasicDescription asbd;
    } cases[] = {
        {"22050 Hz", planarFloat(3, 22050)},
        {"interleaved", interleavedFloat(3, 48000)},
        {"rate not a number", planarFloat(3, std::nan(""))},
        {"rate beyond 32 bits", planarFloat(3, 1e12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        EXPECT_EQ(WebRTCAcousticEchoCanceller::create(c.asbd), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    for (Float64 rate : {8000.0, 16000.0, 32000.0, 44100.0, 48000.0}) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(WebRTCAcousticEchoCanceller::create(planarFloat(3, rate))) << rate;
        testing::internal::GetCapturedStdout();
    }
}

} // namespace
