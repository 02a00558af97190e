#pragma once
// The format of captured audio as synthetic buffers carry it: interleaved native 32-bit float PCM.

#include <CoreAudioTypes/CoreAudioTypes.h>

namespace testsupport {

inline AudioStreamBasicDescription interleavedFloatPcm(Float64 rate, UInt32 channels) {
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = rate;
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    asbd.mChannelsPerFrame = channels;
    asbd.mBitsPerChannel = 32;
    asbd.mFramesPerPacket = 1;
    asbd.mBytesPerFrame = 4 * channels;
    asbd.mBytesPerPacket = asbd.mBytesPerFrame;
    return asbd;
}

} // namespace testsupport
