#pragma once
// Shared by the callback tests: the play-through format, stereo lists, and a play-through built from a capture
// unit on the loopback device and an output unit on a speaker, the way the audio units are configured for it.

#include "HALAudioPlayThruRenderCallback/HALAudioPlayThruRenderCallback.h"

#include <AudioToolbox/AudioUnit.h>
#include <CoreAudio/AudioWorld.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace playthroughtest {

constexpr AudioStreamBasicDescription kFormat{44100.0, kAudioFormatLinearPCM, 0x29, 4, 1, 4, 2, 32, 0};

inline const char* kWorld = R"({
  "devices": [
    {"uid": "Speaker", "name": "Built-in Output", "manufacturer": "Apple Inc.", "output": [2], "sampleRate": 44100},
    {"uid": "OvrelBGMDevice", "kind": "loopback", "version": 4, "canBeDefault": true}
  ],
  "defaultOutput": "OvrelBGMDevice",
  "clock": "manual"
})";

// Two planes; plane 1 holds the negated values of plane 0.
struct StereoList {
    explicit StereoList(UInt32 frames, float first = 0.0f) : left(frames), right(frames), list(makeAudioBufferList(2)) {
        fill(first);
    }
    void fill(float first) {
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = first + float(i);
            right[i] = -(first + float(i));
        }
        list->mBuffers[0] = AudioBuffer{1, UInt32(left.size() * 4), left.data()};
        list->mBuffers[1] = AudioBuffer{1, UInt32(right.size() * 4), right.data()};
    }
    std::vector<float> left, right;
    AudioBufferListPtr list;
};

inline AudioUnit newUnit() {
    AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
    AudioUnit u = nullptr;
    EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &u), noErr);
    return u;
}

template <typename T>
OSStatus set(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const T& value) {
    return AudioUnitSetProperty(u, id, scope, element, &value, sizeof value);
}

// Capture unit on the loopback device into the ring, output unit on the speaker out of it.
struct PlayThrough {
    PlayThrough(TPCircularBuffer* ring, AudioObjectID loopback, AudioObjectID speaker, Float32 volume) {
        inputState = HALRecordingInputCallbackState{newUnit(), ring, kFormat};
        AudioUnit in = inputState.audioUnit;
        EXPECT_EQ(set(in, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1)), noErr);
        EXPECT_EQ(set(in, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0)), noErr);
        EXPECT_EQ(set(in, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, loopback), noErr);
        EXPECT_EQ(set(in, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, kFormat), noErr);
        EXPECT_EQ(set(in, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 1,
                      createHALRecordingInputCallbackStruct(&inputState)),
                  noErr);

        renderState = HALAudioPlayThruRenderCallbackState{ring, nullptr, kFormat, volume};
        output = newUnit();
        EXPECT_EQ(set(output, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                      createHALAudioPlayThruRenderCallbackStruct(&renderState)),
                  noErr);
        EXPECT_EQ(set(output, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(0)), noErr);
        EXPECT_EQ(set(output, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, kFormat), noErr);
        EXPECT_EQ(set(output, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, speaker), noErr);
    }
    void start() {
        for (AudioUnit u : {output, inputState.audioUnit}) {
            EXPECT_EQ(AudioUnitInitialize(u), noErr);
            EXPECT_EQ(AudioOutputUnitStart(u), noErr);
        }
    }
    ~PlayThrough() {
        // The producer first, then the consumer; both return only once their callbacks have stopped.
        AudioComponentInstanceDispose(inputState.audioUnit);
        AudioComponentInstanceDispose(output);
    }
    HALRecordingInputCallbackState inputState;
    HALAudioPlayThruRenderCallbackState renderState;
    AudioUnit output = nullptr;
};

// Largest departure of one channel of interleaved stereo from the sine recurrence x[i+1] = 2cos(w)x[i] - x[i-1]:
// tiny for a continuous tone, large where frames were lost, repeated or replaced by silence.
inline double sineBreak(const std::vector<float>& stereo, std::size_t from, std::size_t to, double frequency) {
    const double c = 2 * std::cos(2 * std::numbers::pi * frequency / 44100.0);
    double worst = 0;
    for (std::size_t i = from + 1; i + 1 < to; ++i) {
        worst = std::max(worst, std::abs(stereo[2 * (i + 1)] - c * stereo[2 * i] + stereo[2 * (i - 1)]));
    }
    return worst;
}

// Loudest sample of frames [from, to) of interleaved stereo, as far as there are frames.
inline double peak(const std::vector<float>& stereo, std::size_t from, std::size_t to) {
    double p = 0;
    for (std::size_t i = 2 * from; i < std::min(2 * to, stereo.size()); ++i) {
        p = std::max(p, double(std::abs(stereo[i])));
    }
    return p;
}

} // namespace playthroughtest
