#include "PlayThroughFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace playthroughtest;
using namespace std::chrono_literals;

// The capture side and the play side on their own threads, the consumer stalling now and then so that the ring
// fills: what plays is either flagged silence or frames in the order they were captured (older ones may be
// dropped, never reordered, repeated or torn between the planes).
TEST(PlayThroughConcurrency, FullRingsAndStallsNeverReorderOrTearFrames) {
    struct Ring {
        Ring() { EXPECT_TRUE(TPCircularBufferInit(&ring, 64 * 1024)); } // about 15 slices of 512 stereo frames
        ~Ring() { TPCircularBufferCleanup(&ring); }
        TPCircularBuffer ring;
    } owner;
    TPCircularBuffer& ring = owner.ring;
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0}, dropped{0};

    std::thread producer([&] {
        // Left holds the list's number, right the frame's index in it: exact in float for as long as this runs.
        StereoList list(512);
        for (UInt32 i = 0; i < 512; ++i) {
            list.right[i] = float(i);
        }
        float number = 0;
        while (!stop) {
            std::fill(list.left.begin(), list.left.end(), ++number);
            (WriteAudioBufferListToRingBuffer(list.list.get(), &ring, &kFormat) ? queued : dropped)++;
            if ((queued + dropped) % 4 == 0) {
                std::this_thread::yield();
            }
        }
    });

    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop = true;
            thread.join();
        }
    } joiner{stop, producer};

    HALAudioPlayThruRenderCallbackState state{&ring, nullptr, kFormat, 1.0f};
    const AURenderCallbackStruct cb = createHALAudioPlayThruRenderCallbackStruct(&state);
    StereoList out(512);
    float lastNumber = 0, lastIndex = 0;
    int played = 0, silent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int call = 0; (played < 3000 || dropped < 50) && std::chrono::steady_clock::now() < deadline; ++call) {
        if (call % 50 == 0) {
            std::this_thread::sleep_for(2ms); // a stall: the producer fills the ring meanwhile
        }
        out.fill(-7);
        AudioUnitRenderActionFlags flags = 0;
        const AudioTimeStamp ts{};
        ASSERT_EQ(cb.inputProc(cb.inputProcRefCon, &flags, &ts, 0, 512, out.list.get()), noErr);
        if (flags == kAudioUnitRenderAction_OutputIsSilence) {
            ASSERT_EQ(out.left, std::vector<float>(512, 0.0f));
            ++silent;
            continue;
        }
        // Within one list the frames follow each other; a later list may start anywhere (its oldest frames dropped).
        for (UInt32 i = 0; i < 512; ++i) {
            if (out.left[i] == lastNumber) {
                ASSERT_EQ(out.right[i], lastIndex + 1) << "call " << call << " frame " << i;
            } else {
                ASSERT_GT(out.left[i], lastNumber) << "call " << call << " frame " << i;
            }
            lastNumber = out.left[i];
            lastIndex = out.right[i];
        }
        ++played;
    }
    EXPECT_GE(played, 3000);
    EXPECT_GE(dropped.load(), 50); // the full ring was met, and survived
}

// The whole path on the simulated hardware's real-time IO threads.
TEST(PlayThroughConcurrency, RealTimeDevicesCarryTheToneThroughTheRing) {
    auto& world = halsim::AudioWorld::shared();
    world.resetFromJSON(kWorld);
    world.useRealTimeClock();
    world.startApp("com.example.player", halsim::SignalSpec::tone(441, 0.2));
    TPCircularBuffer ring;
    ASSERT_TRUE(TPCircularBufferInit(&ring, 883200));
    {
        PlayThrough path(&ring, world.deviceID("OvrelBGMDevice"), world.deviceID("Speaker"), 2.0f);
        path.start();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline && peak(world.playedFrames("Speaker"), 0, SIZE_MAX) < 0.39) {
            std::this_thread::sleep_for(20ms);
        }
    }
    const auto played = world.playedFrames("Speaker");
    const double loudest = peak(played, 0, SIZE_MAX);
    EXPECT_GT(loudest, 0.39); // the tone, doubled
    EXPECT_LT(loudest, 0.41); // and nothing but the tone
    world.useManualClock();
    TPCircularBufferCleanup(&ring);
}

} // namespace
