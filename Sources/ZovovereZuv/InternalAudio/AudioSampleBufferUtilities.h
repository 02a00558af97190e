#pragma once
// Helpers on captured audio sample buffers of 32-bit float linear PCM.
//
// Planar ("non-interleaved") buffers made here hold their planes one after the other in one data block:
// plane k starts at byte k * frames * 4. The internal-audio aggregate device's channels are system left,
// system right, then the microphone's channels.
//
// No helper logs or keeps state; each may run on any thread.

#include "ZovovereZuv/AudioResult.h"
#include "ZovovereZuv/CMBlockBufferBackedAudioBufferList.h"

#include <CoreMedia/CMSampleBuffer.h>

#include <memory>

// Format flags: float, packed, non-interleaved.
inline constexpr AudioFormatFlags kPlanarFloatFormatFlags =
    kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;

// The buffer's samples as an audio buffer list (one entry per plane, or one for interleaved data), kept
// together with the data block it points into.
AudioResult<std::shared_ptr<CMBlockBufferBackedAudioBufferList>>
asAudioBufferList(const CMSampleBufferRef& sampleBuffer);

// A buffer of the same format, timing and sample size whose samples live in fresh memory; null on failure.
CMSampleBufferRef deepCopy(const CMSampleBufferRef& sampleBuffer);

// The planar float description with another channel count (every other field kept); -50 for a description
// that is not planar float.
AudioResult<CMFormatDescriptionRef> standardFormatDescription(const AudioStreamBasicDescription& description,
                                                              UInt32 numChannels);

// Interleaved float samples as planes. A buffer of fewer than two channels is returned as it is; null for
// anything but interleaved packed 32-bit float, or on failure.
CMSampleBufferRef interleavedToNonInterleaved(const CMSampleBufferRef& sampleBuffer);

// Folds a planar aggregate buffer to stereo: left = sysVolume * channel 0 + micVolume * the microphone
// planes that fall left, right likewise; microphone planes go left and right in pairs, an odd last one to
// both. A stereo buffer is returned untouched. Failures: -4 for a buffer that is not planar 32-bit float,
// -50 for fewer than two channels, else the failing call's status.
AudioResult<CMSampleBufferRef> multiChannelMixdownToStereo(const CMSampleBufferRef& sampleBuffer, Float32 sysVolume,
                                                           Float32 micVolume);
