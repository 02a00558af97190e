/*
 * Builds aggregate devices from description dictionaries and checks them through property reads,
 * an IO proc and destruction. The expectations depend on the world that HALTest loads before each
 * test, where the loopback supplies two input channels and the microphone one. That world runs on
 * a manual clock, so audio reaches captureProc only when a test calls runCycles. The proc unpacks
 * the samples into a Capture passed as client data, which must outlive the proc's registration.
 */
#include "HALTestSupport.h"

#include <cmath>

namespace {

using namespace haltest;

// An empty uid or master leaves its key out of the dictionary, which is how CreationErrors gets a
// description without a UID. An empty subs still stores an empty list, so that case differs from a
// missing key.
CFDictionaryRef description(const std::string& uid, std::vector<std::string> subs, const std::string& master) {
    auto d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
    CFDictionarySetValue(d, CFStringCreate(kAudioAggregateDeviceNameKey), CFStringCreate("Ovrel Recording Device"));
    if (!uid.empty()) {
        CFDictionarySetValue(d, CFStringCreate(kAudioAggregateDeviceUIDKey), CFStringCreate(uid));
    }
    auto list = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
    for (const auto& s : subs) {
        auto sub = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
        CFDictionarySetValue(sub, CFStringCreate(kAudioSubDeviceUIDKey), CFStringCreate(s));
        CFArrayAppendValue(list, sub);
    }
    CFDictionarySetValue(d, CFStringCreate(kAudioAggregateDeviceSubDeviceListKey), list);
    if (!master.empty()) {
        CFDictionarySetValue(d, CFStringCreate(kAudioAggregateDeviceMasterSubDeviceKey), CFStringCreate(master));
    }
    return d;
}

class Aggregates : public HALTest {
protected:
    // Uses EXPECT_EQ because the ASSERT macros can't be used in a function that returns a value.
    // The ID starts at 0 so that a caller can test for failure.
    AudioObjectID create() {
        AudioObjectID id = 0;
        EXPECT_EQ(AudioHardwareCreateAggregateDevice(
                      description("com.ovrel.aggregate,OvrelBGMDevice,BuiltInMicrophoneDevice-1.5",
                                  {"OvrelBGMDevice", "BuiltInMicrophoneDevice"}, "OvrelBGMDevice"),
                      &id),
                  noErr);
        return id;
    }
};

TEST_F(Aggregates, InputStreamsInSubDeviceOrderAndMasterClock) {
    const AudioObjectID agg = create();
    ASSERT_NE(agg, 0u);
    // The new aggregate is expected at the end of the system's device list.
    EXPECT_EQ(u32s(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).back(), agg);
    EXPECT_EQ(deviceForUID("com.ovrel.aggregate,OvrelBGMDevice,BuiltInMicrophoneDevice-1.5"), agg);
    EXPECT_EQ(string(agg, kAudioObjectPropertyName), "Ovrel Recording Device");
    EXPECT_EQ(u32(agg, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeAggregate);
    // The order follows the sub-device list: two loopback channels first, then the single
    // microphone channel.
    EXPECT_EQ(streamChannels(agg, kAudioObjectPropertyScopeInput), (std::vector<UInt32>{2, 1}));

    EXPECT_EQ(rate(agg), 44100.0);
    // Only the loopback's rate is set here. The aggregate isn't touched, yet must report the new
    // value.
    ASSERT_TRUE(world().setNominalSampleRate("OvrelBGMDevice", 48000.0));
    EXPECT_EQ(rate(agg), 48000.0); // the master's clock

    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(agg), noErr);
    // deviceForUID expects the lookup itself to succeed, so a UID that has gone is reported as ID
    // 0 and not as an error.
    EXPECT_EQ(deviceForUID("com.ovrel.aggregate,OvrelBGMDevice,BuiltInMicrophoneDevice-1.5"), 0u);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(agg), kAudioHardwareBadDeviceError);
}

TEST_F(Aggregates, CreationErrors) {
    AudioObjectID id = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(description("", {"OvrelBGMDevice"}, ""), &id), paramErr);
    // One sub-device that isn't in the world fails the whole creation, even though the other
    // exists.
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(description("agg", {"OvrelBGMDevice", "Gone"}, ""), &id),
              kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(description("agg", {}, ""), &id), paramErr);
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(nullptr, &id), paramErr);
    // The injected error hits the next creation only. The same description succeeds right after
    // it, which also shows that the failed attempts did not leave the UID "agg" taken.
    world().failNext(kAudioObjectSystemObject, FourCC("cagg"), halsim::Operation::any, kAudioHardwareUnspecifiedError);
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(description("agg", {"OvrelBGMDevice"}, ""), &id),
              kAudioHardwareUnspecifiedError);
    ASSERT_EQ(AudioHardwareCreateAggregateDevice(description("agg", {"OvrelBGMDevice"}, ""), &id), noErr);
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(description("agg", {"OvrelBGMDevice"}, ""), &id),
              kAudioHardwareIllegalOperationError); // the UID is taken
}

struct Capture {
    // One list per channel: two for the loopback and one for the microphone. captureProc indexes
    // this directly, so the size must cover the device's total input channels.
    std::vector<std::vector<float>> channels = std::vector<std::vector<float>>(3);
    std::vector<UInt32> layout;
};

// Splits interleaved buffers into one list per channel, numbered across buffers. With a layout of
// {2, 1}, buffer 0 fills channels 0 and 1 and buffer 1 fills channel 2.
OSStatus captureProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void* clientData) {
    auto* c = static_cast<Capture*>(clientData);
    // Cleared on each call, so the layout describes the latest cycle while the samples keep
    // accumulating.
    c->layout.clear();
    UInt32 channel = 0;
    for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
        const auto& buffer = in->mBuffers[b];
        c->layout.push_back(buffer.mNumberChannels);
        const auto* samples = static_cast<const float*>(buffer.mData);
        // Bytes to frames with 4-byte floats: 4096 bytes in a stereo buffer give 4096 / 4 / 2 =
        // 512 frames.
        const UInt32 frames = buffer.mDataByteSize / 4 / buffer.mNumberChannels;
        for (UInt32 i = 0; i < frames; ++i) {
            for (UInt32 ch = 0; ch < buffer.mNumberChannels; ++ch) {
                c->channels[channel + ch].push_back(samples[i * buffer.mNumberChannels + ch]);
            }
        }
        channel += buffer.mNumberChannels;
    }
    return noErr;
}

// Sums in double to keep precision over many samples. A full sine of amplitude A gives A /
// sqrt(2), and an empty list gives 0 instead of a division by zero.
double rms(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) {
        sum += double(x) * x;
    }
    return v.empty() ? 0 : std::sqrt(sum / double(v.size()));
}

TEST_F(Aggregates, SystemSoundLeftRightThenMicrophone) {
    ASSERT_EQ(setCanBeDefault(loopback, true), noErr);
    // The application started next plays to the default output, so this routes its tone into the
    // loopback.
    ASSERT_EQ(setU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, loopback), noErr);
    world().startApp("com.example.player", halsim::SignalSpec::tone(1000, 0.5));
    const AudioObjectID agg = create();

    Capture capture;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(agg, captureProc, &capture, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(agg, proc), noErr);
    ASSERT_TRUE(world().runCycles(agg, 40));
    ASSERT_EQ(AudioDeviceStop(agg, proc), noErr);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(agg, proc), noErr);

    EXPECT_EQ(capture.layout, (std::vector<UInt32>{2, 1})); // one buffer per sub-stream
    ASSERT_EQ(capture.channels[0].size(), 40u * 512);
    EXPECT_EQ(capture.channels[0], capture.channels[1]);
    // The target is about 0.354. One silent cycle among the 40 would lower it to about 0.349,
    // still within the tolerance.
    EXPECT_NEAR(rms(capture.channels[0]), 0.5 / std::sqrt(2.0), 0.01);   // the application, through the loopback
    EXPECT_NEAR(rms(capture.channels[2]), 0.05 / std::sqrt(2.0), 0.002); // the microphone's tone
}

TEST_F(Aggregates, RunningAggregateMakesThisProcessALoopbackClient) {
    // Set before any IO starts, since this is the name the loopback's client list is expected to
    // show.
    world().setProcessBundleID("com.ovrel.test");
    const AudioObjectID agg = create();
    Capture capture;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(agg, captureProc, &capture, &proc), noErr);
    // Reads the loopback's client list as text, so that an empty list compares as "()".
    auto clients = [&] {
        const auto a = addr(kOvrelDevicePropertyClientsDoingIO);
        CFArrayRef list;
        UInt32 size = sizeof list;
        EXPECT_EQ(AudioObjectGetPropertyData(loopback, &a, 0, nullptr, &size, &list), noErr);
        return CFCopyDescription(list);
    };
    // Registering a proc is not enough to become a client; the entry appears once IO starts.
    EXPECT_EQ(clients(), "()");
    ASSERT_EQ(AudioDeviceStart(agg, proc), noErr);
    EXPECT_EQ(clients(), "(com.ovrel.test)");
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(agg), noErr); // stops its IO
    EXPECT_EQ(clients(), "()");
    // The proc ID can still be destroyed after its device has gone.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(agg, proc), noErr);
}

} // namespace
