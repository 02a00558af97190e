/*
 * Supplies the base fixture for tests that run against simulated Core Audio hardware. Set-up loads
 * a JSON description into the one shared world and looks up the object ID behind each UID, so that
 * tests and derived fixtures can name devices by member. Because the world outlives a test,
 * tear-down clears what the test may have left in it.
 */
#pragma once
// Starts each test from a known simulated audio world on the manual clock.

#include <CoreAudio/AudioWorld.h>

#include <gtest/gtest.h>

#include <string>

class AudioWorldTest : public ::testing::Test {
protected:
    // A USB headset of another maker first, then an Apple built-in microphone (input only), two Apple
    // built-in outputs, a two-stream input, and the installed loopback device.
    static constexpr const char* kWorld = R"({
      "devices": [
        {"uid": "USBHeadset", "name": "USB Headset", "manufacturer": "Headsets Ltd", "transport": "usb ",
         "input": [1], "output": [2], "sampleRate": 48000, "signal": {"type": "silence"}},
        {"uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone", "manufacturer": "Apple Inc.",
         "transport": "bltn", "input": [1], "sampleRate": 44100, "sampleRates": [44100, 48000],
         "dataSources": [{"id": "imic", "name": "Internal Microphone"}, {"id": "emic", "name": "External Microphone"}],
         "signal": {"type": "silence"}},
        {"uid": "BuiltInSpeakerDevice", "name": "Built-in Output", "manufacturer": "Apple Inc.", "transport": "bltn",
         "output": [2], "sampleRate": 44100, "volume": 0.5},
        {"uid": "BuiltInHeadphones", "name": "Headphones", "manufacturer": "Apple Inc.", "transport": "bltn",
         "output": [2], "sampleRate": 44100},
        {"uid": "StudioInterface", "name": "Studio", "manufacturer": "Studio Co", "transport": "usb ",
         "input": [1, 2], "sampleRate": 48000, "signal": {"type": "silence"}},
        {"uid": "OvrelBGMDevice", "kind": "loopback", "version": 4}
      ],
      "defaultOutput": "BuiltInSpeakerDevice",
      "defaultInput": "BuiltInMicrophoneDevice",
      "clock": "manual"
    })";

    // The world is reset before the lookups, since they answer for the devices it holds at that
    // moment. A fixture that overrides this must call it, or the members stay 0.
    void SetUp() override {
        world().resetFromJSON(kWorld);
        headset = world().deviceID("USBHeadset");
        mic = world().deviceID("BuiltInMicrophoneDevice");
        speaker = world().deviceID("BuiltInSpeakerDevice");
        headphones = world().deviceID("BuiltInHeadphones");
        studio = world().deviceID("StudioInterface");
        loopback = world().deviceID("OvrelBGMDevice");
        // A lookup gives 0 for an absent device, so one misspelt UID stops the test before its
        // body runs.
        ASSERT_TRUE(headset && mic && speaker && headphones && studio && loopback);
    }
    // An injected fault that was never reached, or a notification still pending, would otherwise
    // carry over into the next test.
    void TearDown() override {
        world().clearFaults();
        world().flushNotifications();
    }
    static halsim::AudioWorld& world() { return halsim::AudioWorld::shared(); }

    // These belong to the world loaded in SetUp; a test that resets the world itself has to look
    // up again the ones it still uses.
    AudioObjectID headset = 0, mic = 0, speaker = 0, headphones = 0, studio = 0, loopback = 0;
};
