#pragma once
// Shared by the ring's tests: the play-through format and stereo lists whose samples count up.

#include <TPCircularBuffer/TPCircularBuffer+AudioBufferList.h>

#include <vector>

namespace ringtest {

constexpr AudioStreamBasicDescription kStereoFloat{44100.0, kAudioFormatLinearPCM, 0x29, 4, 1, 4, 2, 32, 0};

// Two planes of float samples; plane 1 holds the negated values of plane 0, so swapped planes show.
struct StereoList {
    explicit StereoList(UInt32 frames, float first = 0.0f) : left(frames), right(frames), list(makeAudioBufferList(2)) {
        for (UInt32 i = 0; i < frames; ++i) {
            left[i] = first + float(i);
            right[i] = -(first + float(i));
        }
        point();
    }
    void point() {
        list->mBuffers[0] = AudioBuffer{1, UInt32(left.size() * 4), left.data()};
        list->mBuffers[1] = AudioBuffer{1, UInt32(right.size() * 4), right.data()};
    }
    std::vector<float> left, right;
    AudioBufferListPtr list;
};

inline AudioTimeStamp sampleTime(double time, UInt64 host = 0) {
    AudioTimeStamp ts{};
    ts.mSampleTime = time;
    ts.mHostTime = host;
    ts.mFlags = kAudioTimeStampSampleTimeValid | (host ? kAudioTimeStampHostTimeValid : 0);
    return ts;
}

} // namespace ringtest
