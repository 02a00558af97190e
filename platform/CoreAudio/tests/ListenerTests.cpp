/*
 * Checks which property changes reach a listener, in what order, and what removal guarantees,
 * including under load from several threads. The listeners are plain functions that find their
 * state through the client data pointer, mostly a Log filled by logListener. Notifications arrive
 * on a thread other than the test's, so the tests call flushNotifications before they compare
 * counts. A listener's state must stay alive until the listener has been removed.
 */
#include "HALTestSupport.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace haltest;
using namespace std::chrono_literals;

struct Log {
    // Guards the two vectors below. The counters and flags are atomic and are read without it.
    std::mutex mutex;
    std::vector<AudioObjectPropertySelector> selectors;
    std::vector<AudioObjectID> objects;
    std::atomic<int> calls{0};
    // True while logListener is running, so that a test can time a removal to overlap a call.
    std::atomic<bool> inside{false};
    // Stretches each call. It is not synchronized, so it has to be set before the listener is
    // registered.
    std::chrono::milliseconds sleep{0};
    std::atomic<int> afterRemoval{0};
};

OSStatus logListener(AudioObjectID object, UInt32 n, const AudioObjectPropertyAddress* a, void* data) {
    auto* log = static_cast<Log*>(data);
    log->inside = true;
    // Each notification is expected to carry exactly one changed address, which is why only a[0]
    // is logged.
    EXPECT_EQ(n, 1u);
    {
        std::lock_guard lock(log->mutex);
        log->selectors.push_back(a[0].mSelector);
        log->objects.push_back(object);
    }
    // Sleeps without holding the lock, so a slow call doesn't block a test that wants to read the
    // lists.
    std::this_thread::sleep_for(log->sleep);
    // Counted before inside is cleared, so once inside reads false the finished call is already
    // included.
    ++log->calls;
    log->inside = false;
    return noErr;
}

// Reads the volume in the output scope, the same address that setVolume writes and the volume
// listeners watch.
Float32 volumeOf(AudioObjectID id) {
    const auto a = addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput);
    Float32 v = 0;
    UInt32 size = 4;
    EXPECT_EQ(AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &v), noErr);
    return v;
}

OSStatus setVolume(AudioObjectID id, Float32 v) {
    const auto a = addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput);
    return AudioObjectSetPropertyData(id, &a, 0, nullptr, 4, &v);
}

class Listeners : public HALTest {};

TEST_F(Listeners, OnlyRealChangesInOrder) {
    Log log;
    const auto vmvc = addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput);
    const auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
    const auto dOut = addr(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(AudioObjectAddPropertyListener(speaker, &vmvc, logListener, &log), noErr);
    // Accepted without an error, but it must not double the calls: the list expected below has one
    // entry per change.
    ASSERT_EQ(AudioObjectAddPropertyListener(speaker, &vmvc, logListener, &log), noErr); // the same listener again
    ASSERT_EQ(AudioObjectAddPropertyListener(speaker, &nsrt, logListener, &log), noErr);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &dOut, logListener, &log), noErr);

    ASSERT_EQ(setVolume(speaker, volumeOf(speaker)), noErr); // unchanged: no call
    ASSERT_EQ(setVolume(headset, 0.1f), noErr);              // another device: no call
    ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, speaker), noErr); // same
    ASSERT_EQ(setVolume(speaker, 0.9f), noErr);
    const Float64 r = 48000;
    ASSERT_EQ(AudioObjectSetPropertyData(speaker, &nsrt, 0, nullptr, 8, &r), noErr);
    ASSERT_EQ(AudioObjectSetPropertyData(speaker, &nsrt, 0, nullptr, 8, &r), noErr); // same again
    ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, headset), noErr);
    ASSERT_TRUE(world().setVolume("BuiltInSpeakerDevice", 0.3f)); // the user's change counts like any other
    // Waits for delivery, so that the lists are complete when they are compared.
    world().flushNotifications();

    std::lock_guard lock(log.mutex);
    // Eight sets lead to four calls. The others repeat the current value or touch a device without
    // a listener.
    EXPECT_EQ(log.selectors,
              (std::vector<AudioObjectPropertySelector>{
                  kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioDevicePropertyNominalSampleRate,
                  kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwareServiceDeviceProperty_VirtualMasterVolume}));
    EXPECT_EQ(log.objects, (std::vector<AudioObjectID>{speaker, speaker, kAudioObjectSystemObject, speaker}));
    for (auto* a : {&vmvc, &nsrt}) {
        EXPECT_EQ(AudioObjectRemovePropertyListener(speaker, a, logListener, &log), noErr);
    }
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dOut, logListener, &log), noErr);
}

TEST_F(Listeners, RemovalWaitsForTheRunningCallAndDropsPendingOnes) {
    Log log;
    log.sleep = 150ms;
    const auto vmvc = addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput);
    ASSERT_EQ(AudioObjectAddPropertyListener(speaker, &vmvc, logListener, &log), noErr);
    // The values run from 0.025 to 0.5 and each differs from the one before, so all twenty sets
    // are real changes. At 150 ms a call they would take about 3 seconds to deliver, which leaves
    // plenty pending when the listener is removed.
    for (int i = 1; i <= 20; ++i) {
        ASSERT_EQ(setVolume(speaker, float(i) / 40), noErr);
    }
    // Makes sure a call is in progress, since otherwise the removal would have nothing to wait
    // for.
    while (!log.inside) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(AudioObjectRemovePropertyListener(speaker, &vmvc, logListener, &log), noErr);
    EXPECT_FALSE(log.inside); // the call that ran has returned
    const int calls = log.calls;
    EXPECT_LT(calls, 20);
    world().flushNotifications();
    // Longer than one 150 ms call, so a late one would have finished and been counted.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.calls, calls); // nothing queued before the removal still arrives
}

struct SelfRemoving {
    std::atomic<int> calls{0};
    // Starts at a value other than noErr, so the final check can pass only if the removal ran and
    // succeeded.
    std::atomic<OSStatus> removal{1};
};

OSStatus removeSelf(AudioObjectID object, UInt32, const AudioObjectPropertyAddress* a, void* data) {
    auto* s = static_cast<SelfRemoving*>(data);
    ++s->calls;
    s->removal = AudioObjectRemovePropertyListener(object, a, removeSelf, data); // must not wait for itself
    return noErr;
}

TEST_F(Listeners, ListenerMayRemoveItself) {
    SelfRemoving s;
    const auto vmvc = addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput);
    ASSERT_EQ(AudioObjectAddPropertyListener(speaker, &vmvc, removeSelf, &s), noErr);
    ASSERT_EQ(setVolume(speaker, 0.1f), noErr);
    ASSERT_EQ(setVolume(speaker, 0.2f), noErr);
    world().flushNotifications();
    // Two changes were made, but the first call removed the listener, so the second must not be
    // delivered.
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.removal, noErr);
}

TEST_F(Listeners, ClientDataTellsListenersApart) {
    Log a, b;
    const auto ovio = addr(kOvrelDevicePropertyClientsDoingIO);
    ASSERT_EQ(AudioObjectAddPropertyListener(loopback, &ovio, logListener, &a), noErr);
    // The function and address are the same as above and only the client data differs, which makes
    // this a second registration and not a repeat.
    ASSERT_EQ(AudioObjectAddPropertyListener(loopback, &ovio, logListener, &b), noErr);
    ASSERT_EQ(setCanBeDefault(loopback, true), noErr);
    ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, loopback), noErr);

    const auto zoom = world().startApp("us.zoom.xos", halsim::SignalSpec::tone(300, 0.1));
    world().flushNotifications();
    EXPECT_EQ(a.calls, 1);
    // From here on b must stay at 1 while a keeps counting.
    ASSERT_EQ(AudioObjectRemovePropertyListener(loopback, &ovio, logListener, &b), noErr);
    // Unrelated changes do not fire the clients property.
    ASSERT_TRUE(world().setVolume("OvrelBGMDevice", 0.4f));
    const auto other = world().startApp("com.example.music", halsim::SignalSpec::tone(300, 0.1));
    world().flushNotifications();
    EXPECT_EQ(a.calls, 2); // the second client joined
    world().stopApp(other);
    world().stopApp(zoom);
    world().flushNotifications();
    // Two applications joined and two left, which is four changes of the client list.
    EXPECT_EQ(a.calls, 4);
    EXPECT_EQ(b.calls, 1);
    ASSERT_EQ(AudioObjectRemovePropertyListener(loopback, &ovio, logListener, &a), noErr);
}

// Listeners that read properties while other threads change them and add and remove listeners.
TEST_F(Listeners, ConcurrentChangesAndRegistrations) {
    struct Reader {
        std::atomic<int> calls{0};
    } reader;
    // It captures nothing, so it converts to the plain function pointer the API takes, and its
    // counter has to come through data.
    auto readBack = [](AudioObjectID object, UInt32, const AudioObjectPropertyAddress* a, void* data) -> OSStatus {
        Float32 v = 0;
        UInt32 size = 4;
        // Reads the property from inside its own notification, which must not deadlock while other
        // threads are setting it.
        AudioObjectGetPropertyData(object, a, 0, nullptr, &size, &v);
        ++static_cast<Reader*>(data)->calls;
        return noErr;
    };
    const auto vmvc = addr(kAudioHardwareServiceDeviceProperty_VirtualMasterVolume, kAudioObjectPropertyScopeOutput);
    ASSERT_EQ(AudioObjectAddPropertyListener(speaker, &vmvc, readBack, &reader), noErr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Thread 0 alone drives the speaker, and the other two compete for the headset.
                // The step of 7 modulo 100 makes successive values of one thread differ, so each
                // speaker set is a real change.
                setVolume(t == 0 ? speaker : headset, float((i * 7 + t) % 100) / 100);
            }
        });
    }
    threads.emplace_back([&] {
        // Lives as long as this thread. Each pass ends with a removal, so no registration is left
        // pointing at it when the loop exits.
        Log churn;
        while (!stop) {
            AudioObjectAddPropertyListener(headset, &vmvc, logListener, &churn);
            AudioObjectRemovePropertyListener(headset, &vmvc, logListener, &churn);
        }
    });
    // Only the three setters are joined here. The last thread loops until stop is set, so joining
    // it now would never return.
    for (int i = 0; i < 3; ++i) {
        threads[std::size_t(i)].join();
    }
    stop = true;
    threads.back().join();
    world().flushNotifications();
    // Just one call is required, since the test is about surviving the contention and not about an
    // exact count.
    EXPECT_GT(reader.calls, 0);
    ASSERT_EQ(AudioObjectRemovePropertyListener(speaker, &vmvc, readBack, &reader), noErr);
}

} // namespace
