#include "HALTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace haltest;
using namespace std::chrono_literals;

struct Counter {
    std::atomic<int> calls{0};
    std::atomic<bool> gap{false};
    double lastSample = -1;
};

OSStatus countProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp* in,
                   AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* c = static_cast<Counter*>(data);
    if (c->lastSample >= 0 && in->mSampleTime != c->lastSample + 512) {
        c->gap = true;
    }
    c->lastSample = in->mSampleTime;
    ++c->calls;
    return noErr;
}

class RealTime : public HALTest {
protected:
    void SetUp() override {
        HALTest::SetUp();
        world().useRealTimeClock();
    }
};

bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST_F(RealTime, DevicesRunOnTheirOwnClockAndStopForGood) {
    Counter mics, speakers;
    AudioDeviceIOProcID micProc = nullptr, speakerProc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, countProc, &mics, &micProc), noErr);
    ASSERT_EQ(AudioDeviceCreateIOProcID(headset, countProc, &speakers, &speakerProc), noErr);
    ASSERT_EQ(AudioDeviceStart(mic, micProc), noErr);
    ASSERT_EQ(AudioDeviceStart(headset, speakerProc), noErr);
    ASSERT_TRUE(waitFor([&] { return mics.calls >= 20 && speakers.calls >= 20; }));
    ASSERT_EQ(AudioDeviceStop(mic, micProc), noErr);
    const int afterStop = mics.calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(mics.calls, afterStop);                                   // nothing once stop has returned
    EXPECT_GT(speakers.calls, 20);                                      // the other device goes on
    ASSERT_EQ(AudioDeviceDestroyIOProcID(headset, speakerProc), noErr); // stops it first
    ASSERT_EQ(AudioDeviceDestroyIOProcID(mic, micProc), noErr);
    EXPECT_FALSE(mics.gap);
}

TEST_F(RealTime, StopFromAnotherThreadWhileAppsAndListenersRun) {
    Counter c;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(loopback, countProc, &c, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(loopback, proc), noErr);
    std::atomic<int> changes{0};
    auto listener = [](AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) -> OSStatus {
        ++*static_cast<std::atomic<int>*>(data);
        return noErr;
    };
    const auto ovio = addr(kOvrelDevicePropertyClientsDoingIO);
    ASSERT_EQ(AudioObjectAddPropertyListener(loopback, &ovio, listener, &changes), noErr);
    std::thread churn([&] {
        ASSERT_EQ(setCanBeDefault(loopback, true), noErr);
        for (int i = 0; i < 20; ++i) {
            setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, i % 2 ? speaker : loopback);
            const auto app = world().startApp("us.zoom.xos", halsim::SignalSpec::tone(200, 0.1));
            std::this_thread::sleep_for(2ms);
            world().stopApp(app);
        }
    });
    ASSERT_TRUE(waitFor([&] { return c.calls >= 10; }));
    churn.join();
    ASSERT_EQ(AudioDeviceStop(loopback, proc), noErr);
    const int afterStop = c.calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.calls, afterStop);
    ASSERT_EQ(AudioObjectRemovePropertyListener(loopback, &ovio, listener, &changes), noErr);
    EXPECT_GT(changes, 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(loopback, proc), noErr);
}

} // namespace
