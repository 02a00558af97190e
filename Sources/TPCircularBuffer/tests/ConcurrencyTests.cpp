#include "RingFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

using ringtest::kStereoFloat;
using ringtest::sampleTime;
using ringtest::StereoList;

// A producer and a consumer on their own threads through a small ring, so that it wraps and fills many
// times: every frame arrives once, in order, in both planes, and each dequeue's timestamp is the sample
// time of its first frame, also when it starts inside a block taken in part before.
TEST(RingConcurrency, EveryFrameArrivesOnceInOrderWithItsSampleTime) {
    constexpr UInt32 kTotal = 400'000;
    TPCircularBuffer ring;
    ASSERT_TRUE(TPCircularBufferInit(&ring, 16384));
    std::atomic<bool> failed{false};

    std::thread producer([&] {
        std::minstd_rand random(1);
        StereoList list(700);
        UInt32 next = 0;
        while (next < kTotal && !failed) {
            const UInt32 frames = std::min<UInt32>(1 + random() % 700, kTotal - next);
            for (UInt32 i = 0; i < frames; ++i) {
                list.left[i] = float(next + i);
                list.right[i] = -float(next + i);
            }
            const AudioTimeStamp ts = sampleTime(next);
            if (TPCircularBufferCopyAudioBufferList(&ring, list.list.get(), &ts, frames, &kStereoFloat)) {
                next += frames;
            } else {
                std::this_thread::yield(); // full: wait for the consumer
            }
        }
    });

    std::minstd_rand random(2);
    StereoList out(900);
    UInt32 expected = 0;
    while (expected < kTotal && !failed) {
        UInt32 frames = 1 + random() % 900;
        AudioTimeStamp ts{};
        TPCircularBufferDequeueBufferListFrames(&ring, &frames, out.list.get(), &ts, &kStereoFloat);
        if (frames == 0) {
            std::this_thread::yield();
            continue;
        }
        if (ts.mSampleTime != double(expected)) {
            ADD_FAILURE() << "timestamp " << ts.mSampleTime << " for frame " << expected;
            failed = true;
        }
        for (UInt32 i = 0; i < frames && !failed; ++i) {
            if (out.left[i] != float(expected + i) || out.right[i] != -float(expected + i)) {
                ADD_FAILURE() << "frame " << expected + i << " read as " << out.left[i] << ", " << out.right[i];
                failed = true;
            }
        }
        expected += frames;
    }
    producer.join();
    EXPECT_EQ(expected, kTotal);
    EXPECT_EQ(ring.fillCount.load(), 0);
    TPCircularBufferCleanup(&ring);
}

} // namespace
