#pragma once
// A known simulated world for the internal-audio session: a built-in microphone, speakers with a volume control,
// headphones, and the installed loopback device; the capture registry and every fault reset around each test.

#include "recorder/InternalAudioSession/AVCaptureDeviceConnectionWaiter.h"
#include "recorder/InternalAudioSession/OvrelInternalAudio.h"

#include "ZovovereZuv/PrintPlainLine.h"

#include <AVFoundation/AVCaptureTesting.h>
#include <AudioToolbox/AudioUnitTesting.h>
#include <CoreAudio/AudioWorld.h>
#include <Foundation/RunLoop.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

class SessionTest : public ::testing::Test {
public:
    static constexpr const char* kWorld = R"({
      "devices": [
        {"uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone", "manufacturer": "Apple Inc.",
         "transport": "bltn", "input": [1], "sampleRate": 48000, "signal": {"type": "silence"}},
        {"uid": "BuiltInSpeakerDevice", "name": "Built-in Output", "manufacturer": "Apple Inc.", "transport": "bltn",
         "output": [2], "sampleRate": 48000, "volume": 0.5},
        {"uid": "BuiltInHeadphones", "name": "Headphones", "manufacturer": "Apple Inc.", "transport": "bltn",
         "output": [2], "sampleRate": 48000},
        {"uid": "OvrelBGMDevice", "kind": "loopback", "version": 4}
      ],
      "defaultOutput": "BuiltInSpeakerDevice",
      "defaultInput": "BuiltInMicrophoneDevice",
      "clock": "manual"
    })";

    void SetUp() override { load(kWorld); }
    void TearDown() override {
        waiters.clear();
        OvrelInternalAudio::setCaptureDeviceWaitBound(std::chrono::seconds(10));
        world().clearFaults();
        audiounitsim::clearFaults();
        world().flushNotifications();
        avf::testing::reset();
    }

    static void load(const std::string& json) {
        world().resetFromJSON(json);
        avf::testing::reset();
    }
    static halsim::AudioWorld& world() { return halsim::AudioWorld::shared(); }
    static nlohmann::json worldState() { return nlohmann::json::parse(world().toJSON()); }
    static std::string defaultOutput() { return worldState()["defaultOutput"]; }
    static std::size_t aggregateCount() { return worldState()["aggregates"].size(); }

    // One set-up: what the completion got, how often, and the log lines, with "completion" where it ran.
    struct Outcome {
        int calls = 0;
        std::optional<OvrelInternalAudio::CaptureDeviceResult> result;
        std::vector<std::string> lines;

        std::string errorText() const;
        // Index of the first line that contains the text, or -1.
        int lineIndex(const std::string& text) const;
    };

    static constexpr const char* kCompletionLine = "-- completion --";

    // Runs the set-up and, when the completion is not called at once, the main queue until it is (bounded).
    Outcome createCaptureDevice(const std::shared_ptr<OvrelInternalAudio>& session,
                                std::optional<std::string> audioDeviceId, bool waitForLateCompletion = true);
};
