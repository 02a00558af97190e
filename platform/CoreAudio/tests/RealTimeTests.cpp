/*
 * Runs IO procs on the simulated devices' real-time clock and checks what threads may expect of
 * one another: calls end once a stop has returned, and neither a slow IO proc nor a blocked file
 * write holds up property calls. The procs count their calls in shared atomics, which the test
 * thread polls through waitFor(). Where an order between threads matters, it is forced by a
 * handshake or a pipe and not left to timing. Procs and listeners are taken off before the locals
 * they point to go out of scope.
 */
#include "HALTestSupport.h"

#include <TestSupport/Files.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace haltest;
using namespace std::chrono_literals;

struct Counter {
    std::atomic<int> calls{0};
    std::atomic<bool> gap{false};
    // Not atomic, because only the IO proc touches it. The -1 marks that no cycle has been seen,
    // so the first call has nothing to be compared with.
    double lastSample = -1;
};

OSStatus countProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp* in,
                   AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* c = static_cast<Counter*>(data);
    // A cycle is 512 frames long, so sample times must run 0, 512, 1024 and so on; 0 followed by
    // 1024 would mean a lost cycle.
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
        // The clock is chosen after the base set-up. The world-file test makes this call again
        // after it reloads the world.
        world().useRealTimeClock();
    }
};

// Polls every 2 ms on the calling thread and gives up with false after 20 s, so a hang becomes a
// failed assertion. What the condition reads must bear being changed by other threads meanwhile.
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
    // At 44100 Hz a 512-frame cycle takes about 11.6 ms, so 100 ms leaves room for about eight
    // late calls to show up.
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
            // Even rounds make the loopback the default and odd ones the speaker, so the
            // applications start while the default output keeps changing under the running proc.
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
    // A listener is found again by its address, function and data pointer, so all must match the
    // registration. It has to go before changes does.
    ASSERT_EQ(AudioObjectRemovePropertyListener(loopback, &ovio, listener, &changes), noErr);
    EXPECT_GT(changes, 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(loopback, proc), noErr);
}

// An IO proc that, on its first call, waits for another thread to read a property: that read must not need
// the lock the cycle holds.
struct WaitsForAReader {
    std::atomic<bool> inProc{false};
    std::atomic<bool> readDone{false};
    std::atomic<bool> sawTheRead{false};
    std::atomic<int> calls{0};
};

OSStatus waitingProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* w = static_cast<WaitsForAReader*>(data);
    if (w->calls++ == 0) {
        w->inProc = true;
        // Shorter than waitFor()'s 20 s: if the read did need the cycle's lock, the proc would
        // give up first and leave sawTheRead false, and the test would fail instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!w->readDone && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        w->sawTheRead = w->readDone.load();
    }
    return noErr;
}

TEST_F(RealTime, PropertyCallsOfOtherThreadsDoNotWaitForAnIOProc) {
    WaitsForAReader w;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, waitingProc, &w, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(mic, proc), noErr);
    // Reading only once the proc is known to be inside its first call makes the read fall into the
    // cycle.
    ASSERT_TRUE(waitFor([&] { return w.inProc.load(); }));
    EXPECT_EQ(rate(mic), 44100.0);
    w.readDone = true;
    // A second call means the first has returned, so sawTheRead has its final value by now.
    ASSERT_TRUE(waitFor([&] { return w.calls > 1; }));
    EXPECT_TRUE(w.sawTheRead);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(mic, proc), noErr);
}

// A world-file write that cannot finish (its temporary file is a pipe nobody reads yet) holds up neither the
// IO cycles nor property calls of other threads.
TEST_F(RealTime, AWorldFileWriteHoldsUpNeitherIONorPropertyCalls) {
    const testsupport::RemoveWhenDone scratch{testsupport::tempDir("halworld")};
    const std::string path = (scratch.dir / "world.json").string();
    { std::ofstream(path) << world().toJSON(); }
    world().resetFromFile(path);
    world().useRealTimeClock();
    // The devices were loaded anew from the file, so their IDs are looked up again instead of
    // relying on those from SetUp().
    mic = world().deviceID("BuiltInMicrophoneDevice");
    speaker = world().deviceID("BuiltInSpeakerDevice");
    Counter c;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, countProc, &c, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(mic, proc), noErr);
    ASSERT_TRUE(waitFor([&] { return c.calls >= 5; }));

    // Opening a pipe for writing blocks until someone opens it for reading. Placed under the
    // temporary name the world writes to, it holds the write for as long as the test wants.
    ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
    std::thread writer([&] { world().setVolume("BuiltInSpeakerDevice", 0.3f); });
    // The change is visible while its file write still waits for a reader.
    auto reader = std::async(std::launch::async, [&] {
        return waitFor([&] {
            Float32 volume = 0;
            UInt32 size = sizeof volume;
            const auto a =
                addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput);
            return AudioObjectGetPropertyData(speaker, &a, 0, nullptr, &size, &volume) == noErr && volume == 0.3f;
        });
    });
    EXPECT_EQ(reader.wait_for(20s), std::future_status::ready);
    // Counted from here, so the five further cycles fall in the time when the write is still
    // stuck.
    const int before = c.calls;
    EXPECT_TRUE(waitFor([&] { return c.calls >= before + 5; }));

    {
        std::ifstream pipe(path + ".tmp"); // lets the write finish
        std::string text((std::istreambuf_iterator<char>(pipe)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("\"volume\": 0.3"), std::string::npos);
    }
    writer.join();
    EXPECT_TRUE(reader.get());
    ASSERT_EQ(AudioDeviceDestroyIOProcID(mic, proc), noErr);
    // Done before scratch goes out of scope and removes the folder the world was still tied to.
    world().resetFromJSON(world().toJSON()); // no longer backed by the file
}

} // namespace
