/*
 * Wraps the C property calls so that a test can read or write a value in one line. The readers
 * that return a value report a failed call as a non-fatal test failure and carry on, while getU32
 * and the setters return the status for the test to judge. HALTest reloads one fixed world before
 * each test and looks up its device IDs. The world is a shared singleton, so whatever a test
 * changes stays in force until the next reload.
 */
#pragma once
// Small readers and writers over the property calls, and a fixture that starts each test from a known world.

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioWorld.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace haltest {

// The defaults suit device-wide properties. Volume and stream layout need an explicit input or
// output scope.
inline AudioObjectPropertyAddress addr(AudioObjectPropertySelector s,
                                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                       AudioObjectPropertyElement e = kAudioObjectPropertyElementMain) {
    return {s, scope, e};
}

inline OSStatus getU32(AudioObjectID id, AudioObjectPropertySelector s, UInt32& out,
                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    const auto a = addr(s, scope);
    UInt32 size = sizeof out;
    return AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &out);
}

inline UInt32 u32(AudioObjectID id, AudioObjectPropertySelector s,
                  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    // A non-zero start value keeps a failed read from passing as a genuine 0.
    UInt32 v = 0xDEADBEEF;
    EXPECT_EQ(getU32(id, s, v, scope), noErr);
    return v;
}

inline std::string string(AudioObjectID id, AudioObjectPropertySelector s) {
    const auto a = addr(s);
    CFStringRef value;
    UInt32 size = sizeof value;
    EXPECT_EQ(AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &value), noErr);
    // A null string becomes visible text, so a comparison fails readably instead of dereferencing
    // null.
    return value ? value->string() : "<null>";
}

// Asks for the size first, since the length of the list isn't known. Three IDs report 12 bytes, so
// the buffer gets 4 elements and is cut back to 3.
inline std::vector<UInt32> u32s(AudioObjectID id, AudioObjectPropertySelector s,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    const auto a = addr(s, scope);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size), noErr);
    std::vector<UInt32> v(size / 4 + 1); // never a null buffer, also for an empty list
    EXPECT_EQ(AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, v.data()), noErr);
    // Uses the size as the second call left it, so the result matches what was actually delivered.
    v.resize(size / 4);
    return v;
}

inline Float64 rate(AudioObjectID id) {
    const auto a = addr(kAudioDevicePropertyNominalSampleRate);
    Float64 r = 0;
    UInt32 size = sizeof r;
    EXPECT_EQ(AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &r), noErr);
    return r;
}

inline OSStatus setU32(AudioObjectID id, AudioObjectPropertySelector s, UInt32 v) {
    const auto a = addr(s);
    return AudioObjectSetPropertyData(id, &a, 0, nullptr, sizeof v, &v);
}

inline OSStatus setCanBeDefault(AudioObjectID id, bool value) {
    const auto a = addr(kOvrelDevicePropertyCanBeDefaultDevice);
    // The property value is a CFBoolean reference, so the size passed below is that of a pointer
    // and not of a bool.
    CFBooleanRef b = value ? kCFBooleanTrue : kCFBooleanFalse;
    return AudioObjectSetPropertyData(id, &a, 0, nullptr, sizeof b, &b);
}

// The UID travels as the qualifier, and the data buffer receives the device ID. Both the qualifier
// and its size refer to the string reference, not to the characters. An unknown UID yields 0.
inline AudioObjectID deviceForUID(const std::string& uid) {
    const auto a = addr(kAudioHardwarePropertyTranslateUIDToDevice);
    CFStringRef q = CFStringCreate(uid);
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof q, &q, &size, &id), noErr);
    return id;
}

// Returns one channel count per buffer, so a device with a stereo and a mono stream gives {2, 1}.
inline std::vector<UInt32> streamChannels(AudioObjectID id, AudioObjectPropertyScope scope) {
    const auto a = addr(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size), noErr);
    // AudioBufferList has a variable length and declares room for just one buffer, so the storage
    // is sized from the property.
    std::vector<unsigned char> bytes(size);
    EXPECT_EQ(AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, bytes.data()), noErr);
    // This is a view into bytes, which must stay alive and unresized while the list is read.
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
    std::vector<UInt32> channels;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        channels.push_back(list->mBuffers[i].mNumberChannels);
    }
    return channels;
}

// The built-in world plus the installed loopback device and a USB headset, on the manual clock.
inline const char* kTestWorld = R"({
  "devices": [
    {"uid": "BuiltInSpeakerDevice", "name": "Built-in Output", "manufacturer": "Apple Inc.", "transport": "bltn",
     "output": [2], "sampleRate": 44100, "sampleRates": [44100, 48000], "volume": 0.5, "record": {"seconds": 5}},
    {"uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone", "manufacturer": "Apple Inc.",
     "transport": "bltn", "input": [1], "sampleRate": 44100,
     "dataSources": [{"id": "imic", "name": "Internal Microphone"}, {"id": "emic", "name": "External Microphone"}],
     "signal": {"type": "tone", "frequency": 440, "amplitude": 0.05}},
    {"uid": "USBHeadset", "name": "USB Headset", "manufacturer": "Headsets Ltd", "modelUID": "USB Headset:1234:5678",
     "transport": "usb ", "input": [1], "output": [2], "sampleRate": 48000, "volume": 0.8,
     "signal": {"type": "silence"}},
    {"uid": "OvrelBGMDevice", "kind": "loopback", "version": 4}
  ],
  "defaultOutput": "BuiltInSpeakerDevice",
  "defaultInput": "BuiltInMicrophoneDevice",
  "clock": "manual"
})";

class HALTest : public ::testing::Test {
protected:
    void SetUp() override {
        world().resetFromJSON(kTestWorld);
        // The IDs belong to the world just loaded, so they are looked up after the reset.
        speaker = world().deviceID("BuiltInSpeakerDevice");
        mic = world().deviceID("BuiltInMicrophoneDevice");
        headset = world().deviceID("USBHeadset");
        loopback = world().deviceID("OvrelBGMDevice");
        // An ID of 0 means the device was not found. A fatal failure in SetUp keeps the test body
        // from running.
        ASSERT_TRUE(speaker && mic && headset && loopback);
    }
    // Delivers what the test left queued, so that it isn't carried over into the next one.
    void TearDown() override { world().flushNotifications(); }
    static halsim::AudioWorld& world() { return halsim::AudioWorld::shared(); }

public:
    AudioObjectID speaker = 0, mic = 0, headset = 0, loopback = 0;
};

} // namespace haltest
