#include "PlayThroughFixtures.h"

#include <AudioToolbox/AudioUnitTesting.h>
#include <Foundation/StandardStreams.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>

namespace {

using namespace playthroughtest;

// Gives each test a fresh ring and a render state that points to it. Tests change the state's
// fields directly, and render passes its address, so a change takes effect on the next call.
class Callbacks : public ::testing::Test {
protected:
    // Large enough for the longest backlog queued here: 5120 stereo float frames are 40960 bytes,
    // and each list adds a header.
    void SetUp() override { ASSERT_TRUE(TPCircularBufferInit(&ring, 64 * 1024)); }
    void TearDown() override { TPCircularBufferCleanup(&ring); }

    // The left plane counts up from first and the right plane holds the negated values, so lost,
    // repeated or swapped frames show in the samples.
    void queue(UInt32 frames, float first) {
        StereoList list(frames, first);
        ASSERT_TRUE(WriteAudioBufferListToRingBuffer(list.list.get(), &ring, &kFormat));
    }
    UInt32 queued() { return TPCircularBufferPeek(&ring, nullptr, &kFormat); }

    // One render call as the output unit makes it; the output starts out as garbage.
    AudioUnitRenderActionFlags render(StereoList& out, UInt32 n) {
        out.fill(12345.0f);
        AudioUnitRenderActionFlags flags = 0;
        const AudioTimeStamp ts{};
        const AURenderCallbackStruct cb = createHALAudioPlayThruRenderCallbackStruct(&state);
        EXPECT_EQ(cb.inputProcRefCon, &state);
        EXPECT_EQ(cb.inputProc(cb.inputProcRefCon, &flags, &ts, 0, n, out.list.get()), noErr);
        return flags;
    }

    TPCircularBuffer ring;
    HALAudioPlayThruRenderCallbackState state{&ring, nullptr, kFormat, 1.0f};
};

TEST_F(Callbacks, BacklogBeyondThreeRequestsIsDroppedDownToOne) {
    constexpr UInt32 n = 512;
    struct Case {
        UInt32 queued;
        const char* line; // empty: nothing dropped
    };
    const Case cases[] = {
        {3 * n, ""},
        {3 * n + 1,
         "Consumer lag, fast forwarding through 1025 ring buffer frames, leaving 512, inNumberFrames: 512\n"},
        {10 * n, "Consumer lag, fast forwarding through 4608 ring buffer frames, leaving 512, inNumberFrames: 512\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued);
        for (UInt32 done = 0; done < c.queued; done += 700) {
            queue(std::min(700u, c.queued - done), float(done));
        }
        StereoList out(n);
        testing::internal::CaptureStdout();
        const AudioUnitRenderActionFlags flags = render(out, n);
        ns::flushStandardStreams(); // real-time lines are written by the log's own thread
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(flags, 0u);
        // What plays is the oldest frames kept: the first request's worth, or the newest after a drop.
        const float first = *c.line ? float(c.queued - n) : 0.0f;
        EXPECT_EQ(out.left.front(), first);
        EXPECT_EQ(out.left.back(), first + float(n - 1));
        EXPECT_EQ(out.right.back(), -(first + float(n - 1)));
        EXPECT_EQ(queued(), *c.line ? 0u : c.queued - n);
        UInt32 rest = queued();
        TPCircularBufferDequeueBufferListFrames(&ring, &rest, nullptr, nullptr, &kFormat);
    }
}

// A sound server as the play-through meets it: the loopback device delivers 1024-frame chunks and the output
// asks for 512 at a time, both on the same clock but each woken late by up to two of its periods at random, so
// that a late capture arrives as a burst of chunks and a late output asks twice in a row. At steady state the
// backlog stays within what the two chunk sizes explain; the threshold sized from them lets it be, where three
// requests' worth throws audio away every few seconds.
TEST_F(Callbacks, JitteryChunksOfDifferentSizesKeepTheirBacklogWithTheSizedThreshold) {
    constexpr UInt32 inputChunk = 1024, n = 512;
    constexpr std::uint64_t minute = 60 * 48000, warmUp = 48000;
    struct Case {
        UInt32 threshold;
        bool discards;
    };
    const Case cases[] = {{0, true}, {playThroughLagThresholdFrames(inputChunk, n), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        state.lagThresholdFrames = c.threshold;
        std::uint32_t seed = 12345;
        const auto late = [&seed](UInt32 period) {
            seed = seed * 1664525u + 1013904223u;
            return std::uint64_t(seed >> 8) % (2 * period);
        };
        StereoList chunk(inputChunk), out(n);
        std::uint64_t nextInput = inputChunk + late(inputChunk), nextOutput = n / 2 + late(n);
        std::uint64_t inputs = 1, outputs = 1, silent = 0;
        PlayThroughDiscards atWarmUp{};
        bool warm = false;
        testing::internal::CaptureStdout();
        while (nextOutput < minute) {
            if (!warm && std::min(nextInput, nextOutput) >= warmUp) {
                atWarmUp = playThroughDiscardTotals();
                warm = true;
            }
            if (nextInput <= nextOutput) {
                ASSERT_TRUE(WriteAudioBufferListToRingBuffer(chunk.list.get(), &ring, &kFormat));
                nextInput = std::max(nextInput, ++inputs * inputChunk + late(inputChunk));
            } else {
                silent += render(out, n) != 0 && warm;
                nextOutput = std::max(nextOutput, n / 2 + ++outputs * n + late(n));
            }
        }
        ns::flushStandardStreams();
        const std::string lines = testing::internal::GetCapturedStdout();
        const PlayThroughDiscards now = playThroughDiscardTotals();
        const std::uint64_t blocks = now.blocks - atWarmUp.blocks;
        if (c.discards) {
            EXPECT_GT(blocks, 10u);
            EXPECT_NE(lines.find("Consumer lag, fast forwarding through "), std::string::npos);
        } else {
            EXPECT_LE(blocks, 1u) << lines.substr(0, 400);
            EXPECT_EQ(lines.find("Consumer lag"), std::string::npos);
        }
        std::printf("threshold %u: %llu discards (%llu frames), %llu silent slices in a minute\n", c.threshold,
                    (unsigned long long)blocks, (unsigned long long)(now.frames - atWarmUp.frames),
                    (unsigned long long)silent);
        UInt32 rest = queued();
        TPCircularBufferDequeueBufferListFrames(&ring, &rest, nullptr, nullptr, &kFormat);
    }
}

TEST(LagThreshold, ThreeOfEachChunkAndNeverBelowThreeRequests) {
    EXPECT_EQ(playThroughLagThresholdFrames(1024, 512), 4608u);
    EXPECT_EQ(playThroughLagThresholdFrames(512, 512), 3072u);
    EXPECT_EQ(playThroughLagThresholdFrames(0, 0), 0u); // nothing reported: three requests' worth rules
    EXPECT_EQ(playThroughLagThresholdFrames(UINT32_MAX, 1), UINT32_MAX);

    // A threshold below three requests' worth leaves the old rule in force; above it, it moves the trim.
    TPCircularBuffer ring;
    ASSERT_TRUE(TPCircularBufferInit(&ring, 64 * 1024));
    StereoList list(2048);
    for (const auto& [threshold, queuedFrames, left] :
         {std::tuple{100u, 1537u, 512u}, std::tuple{2000u, 2000u, 2000u}, std::tuple{2000u, 2001u, 512u}}) {
        SCOPED_TRACE(queuedFrames);
        list.list->mBuffers[0].mDataByteSize = list.list->mBuffers[1].mDataByteSize = queuedFrames * 4;
        ASSERT_TRUE(WriteAudioBufferListToRingBuffer(list.list.get(), &ring, &kFormat));
        const PlayThroughDiscards before = playThroughDiscardTotals();
        testing::internal::CaptureStdout();
        EXPECT_EQ(TPCircularBufferPeekWithFastForward(&ring, &kFormat, 512, threshold), left);
        ns::flushStandardStreams();
        testing::internal::GetCapturedStdout();
        const PlayThroughDiscards after = playThroughDiscardTotals();
        EXPECT_EQ(after.blocks - before.blocks, left == queuedFrames ? 0u : 1u);
        EXPECT_EQ(after.frames - before.frames, queuedFrames - left);
        UInt32 rest = left;
        TPCircularBufferDequeueBufferListFrames(&ring, &rest, nullptr, nullptr, &kFormat);
    }
    TPCircularBufferCleanup(&ring);
}

TEST_F(Callbacks, TooLittleQueuedPlaysFlaggedSilenceAndTakesNothing) {
    queue(511, 1);
    StereoList out(512);
    testing::internal::CaptureStdout();
    EXPECT_EQ(render(out, 512), kAudioUnitRenderAction_OutputIsSilence);
    ns::flushStandardStreams();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out.left, std::vector<float>(512, 0.0f));
    EXPECT_EQ(out.right, std::vector<float>(512, 0.0f));
    EXPECT_EQ(queued(), 511u);

    // One more frame and the next slice plays them all.
    queue(1, 512);
    EXPECT_EQ(render(out, 512), 0u);
    EXPECT_EQ(out.left[0], 1);
    EXPECT_EQ(out.left[511], 512);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(Callbacks, GainScalesEverySampleOfBothPlanes) {
    for (const Float32 gain : {1.0f, 2.0f, 0.5f}) {
        SCOPED_TRACE(gain);
        state.volume = gain;
        // Queues exactly what is rendered, so the ring is empty again before the next gain is
        // tried.
        queue(256, 1);
        StereoList out(256);
        EXPECT_EQ(render(out, 256), 0u);
        for (UInt32 i = 0; i < 256; ++i) {
            // Exact comparison works because these small whole numbers times 1, 2 or 0.5 are all
            // exact in float.
            ASSERT_EQ(out.left[i], gain * float(1 + i)) << i;
            ASSERT_EQ(out.right[i], -gain * float(1 + i)) << i;
        }
    }
}

TEST_F(Callbacks, MissingRingPlaysSilenceWithAWarningEveryTime) {
    TPCircularBuffer echo;
    ASSERT_TRUE(TPCircularBufferInit(&echo, 4096));
    state = HALAudioPlayThruRenderCallbackState{nullptr, &echo, kFormat, 2.0f};
    StereoList out(128);
    testing::internal::CaptureStdout();
    EXPECT_EQ(render(out, 128), kAudioUnitRenderAction_OutputIsSilence);
    EXPECT_EQ(render(out, 128), kAudioUnitRenderAction_OutputIsSilence);
    ns::flushStandardStreams();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: consumer has NULL ringbuffer!\nWARNING: consumer has NULL ringbuffer!\n");
    EXPECT_EQ(out.left, std::vector<float>(128, 0.0f));
    EXPECT_EQ(echo.fillCount.load(), 0); // nothing copied as an echo reference
    TPCircularBufferCleanup(&echo);
}

TEST_F(Callbacks, EchoReferenceGetsWhatWasPlayedSilenceIncluded) {
    TPCircularBuffer echo;
    ASSERT_TRUE(TPCircularBufferInit(&echo, 64 * 1024));
    state.outputAECRingBuffer = &echo;
    state.volume = 2.0f;
    StereoList out(128);
    // The input ring is still empty here, so the first 128 frames of the echo ring are the silent
    // slice.
    EXPECT_EQ(render(out, 128), kAudioUnitRenderAction_OutputIsSilence);
    queue(128, 1);
    EXPECT_EQ(render(out, 128), 0u);

    // Starts out non-zero, so the zeros expected in the first half must have come from the ring.
    StereoList reference(256, 99);
    UInt32 frames = 256;
    // One dequeue spans both slices, which were written to the echo ring as separate blocks.
    TPCircularBufferDequeueBufferListFrames(&echo, &frames, reference.list.get(), nullptr, &kFormat);
    ASSERT_EQ(frames, 256u);
    for (UInt32 i = 0; i < 128; ++i) {
        ASSERT_EQ(reference.left[i], 0.0f) << i;
        ASSERT_EQ(reference.right[i], 0.0f) << i;
        ASSERT_EQ(reference.left[128 + i], 2.0f * float(1 + i)) << i; // after the gain, as played
        ASSERT_EQ(reference.right[128 + i], -2.0f * float(1 + i)) << i;
    }
    TPCircularBufferCleanup(&echo);
}

TEST_F(Callbacks, FullRingLetsTheNewestAudioInWithoutTheProducerConsuming) {
    TPCircularBuffer small;
    ASSERT_TRUE(TPCircularBufferInit(&small, 4096 * 4));
    StereoList list(512);
    float next = 0;
    for (;; next += 512) {
        list.fill(next);
        // Writes to the ring directly rather than through WriteAudioBufferListToRingBuffer, so
        // filling it leaves no discard request behind. After the loop, list still holds the block
        // that did not fit, and next is its first value.
        if (!TPCircularBufferCopyAudioBufferList(&small, list.list.get(), nullptr, kTPCircularBufferCopyAll,
                                                 &kFormat)) {
            break;
        }
    }
    const UInt32 full = TPCircularBufferPeek(&small, nullptr, &kFormat);
    const UInt32 tail = small.tail;
    const SInt32 fill = small.fillCount.load();

    // The newest list does not fit now; the producer leaves the queued frames alone and asks for room.
    EXPECT_FALSE(WriteAudioBufferListToRingBuffer(list.list.get(), &small, &kFormat));
    // Tail and fill count unchanged prove that the producer took nothing out, which is the
    // consumer's right alone.
    EXPECT_EQ(small.tail, tail);
    EXPECT_EQ(small.fillCount.load(), fill);
    EXPECT_EQ(small.discardRequestFrames.load(), 512u);

    // The consumer's next look drops the oldest 512 frames, after which the newest list goes in.
    EXPECT_EQ(TPCircularBufferPeekWithFastForward(&small, &kFormat, full), full - 512);
    EXPECT_EQ(small.discardRequestFrames.load(), 0u);
    EXPECT_TRUE(WriteAudioBufferListToRingBuffer(list.list.get(), &small, &kFormat));
    StereoList out(full);
    UInt32 frames = full;
    TPCircularBufferDequeueBufferListFrames(&small, &frames, out.list.get(), nullptr, &kFormat);
    // One list of 512 went out and one of the same size came in, so the total is the same as
    // before.
    ASSERT_EQ(frames, full);
    // The first list, holding 0 to 511, is gone and the ramp now starts at 512; the newest list
    // runs from next to next + 511.
    EXPECT_EQ(out.left.front(), 512.0f);
    EXPECT_EQ(out.left.back(), next + 511);

    // A request larger than what is queued drops only what was there when the consumer looked.
    small.discardRequestFrames = 100000;
    list.fill(0);
    // The ring was just emptied, so this write fits at once and adds nothing to the request of
    // 100000.
    ASSERT_TRUE(WriteAudioBufferListToRingBuffer(list.list.get(), &small, &kFormat));
    // Only the 512 queued frames can go, yet the request ends at zero and does not eat into audio
    // queued later.
    EXPECT_EQ(TPCircularBufferPeekWithFastForward(&small, &kFormat, 512), 0u);
    EXPECT_EQ(small.discardRequestFrames.load(), 0u);
    // and it saturates rather than wraps.
    small.discardRequestFrames = UINT32_MAX - 10;
    // Fills the ring again, so that the next write fails and has to add to the request.
    while (TPCircularBufferCopyAudioBufferList(&small, list.list.get(), nullptr, kTPCircularBufferCopyAll, &kFormat)) {
    }
    // Only 10 of the 512 frames still fit in the counter, which therefore stops at UINT32_MAX.
    EXPECT_FALSE(WriteAudioBufferListToRingBuffer(list.list.get(), &small, &kFormat));
    EXPECT_EQ(small.discardRequestFrames.load(), UINT32_MAX);
    TPCircularBufferCleanup(&small);
}

TEST_F(Callbacks, FailedCaptureRenderReturnsItsStatusAndWritesNothing) {
    halsim::AudioWorld::shared().resetFromJSON(kWorld);
    HALRecordingInputCallbackState input{newUnit(), &ring, kFormat};
    const AURenderCallbackStruct cb = createHALRecordingInputCallbackStruct(&input);
    EXPECT_EQ(cb.inputProcRefCon, &input);
    // Makes the unit's next render return this error, which the callback must pass back unchanged.
    audiounitsim::failNext(audiounitsim::UnitOperation::render, kAudioUnitErr_NoConnection);
    AudioUnitRenderActionFlags flags = 0;
    const AudioTimeStamp ts{};
    // The buffer list may be null because the input callback ignores that argument and renders
    // into a list of its own.
    EXPECT_EQ(cb.inputProc(cb.inputProcRefCon, &flags, &ts, 1, 512, nullptr), kAudioUnitErr_NoConnection);
    EXPECT_EQ(ring.fillCount.load(), 0);
    EXPECT_EQ(ring.head, 0u);
    // Keeps the injected fault from reaching other tests.
    audiounitsim::clearFaults();
    AudioComponentInstanceDispose(input.audioUnit);
}

// Through the simulated hardware: an application's tone on the loopback device reaches the speaker continuous,
// after a first slice of silence while the ring fills, doubled by the gain.
TEST(PlayThroughPath, LoopbackToneReachesTheSpeakerContinuousWithTheGain) {
    auto& world = halsim::AudioWorld::shared();
    world.resetFromJSON(kWorld);
    const AudioObjectID loopback = world.deviceID("OvrelBGMDevice");
    const AudioObjectID speaker = world.deviceID("Speaker");
    world.startApp("com.example.player", halsim::SignalSpec::tone(441, 0.2));
    TPCircularBuffer ring;
    ASSERT_TRUE(TPCircularBufferInit(&ring, 883200));
    {
        // The inner scope destroys the units, and with them their callbacks, before the ring they
        // use is cleaned up.
        PlayThrough path(&ring, loopback, speaker, 2.0f);
        path.start();
        ASSERT_TRUE(world.runCycles(speaker, 40));
    }
    const auto played = world.playedFrames("Speaker");
    // 40 cycles of 512 frames with two channels each make 40960 samples.
    ASSERT_EQ(played.size(), 40u * 512 * 2);
    const std::size_t frames = played.size() / 2;
    // Where the tone starts, it stays: from the first sound to the end there is no gap and no jump.
    std::size_t start = 0;
    while (start < frames && played[2 * start] == 0 && played[2 * start + 1] == 0) {
        ++start;
    }
    ASSERT_LT(start, 4u * 512) << "the tone should arrive within a few slices";
    // Begins past the onset, since the sine recurrence does not hold across the step from silence
    // to tone.
    EXPECT_LT(sineBreak(played, start + 2, frames, 441), 1e-4);
    // The amplitude of 0.2 times the gain of 2. At 441 Hz a period is 100 frames, so many full
    // cycles are covered.
    EXPECT_NEAR(peak(played, start, frames), 0.4, 0.005);
    for (std::size_t i = start; i < frames; ++i) {
        ASSERT_EQ(played[2 * i], played[2 * i + 1]) << i;
    }
    // Blocks are padded to multiples of 16 and partial reads free multiples of 16, so any other
    // remainder would mean broken block boundaries.
    EXPECT_EQ(ring.fillCount.load() % 16, 0);
    TPCircularBufferCleanup(&ring);
}

} // namespace
