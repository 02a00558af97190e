/*
 * Copies audio sample buffers and converts them between channel layouts. deepCopy reads its source
 * through the list that asAudioBufferList builds. The two conversions copy the samples into a
 * float vector, rearrange or mix them there, and wrap the result through makeBlock and
 * makeAudioBuffer. Planar data is treated as consecutive planes of one channel each. The input is
 * not written to, and a buffer that needs no conversion is handed back itself.
 */
#include "ZovovereZuv/AudioSampleBufferUtilities.h"

#include <Accelerate/vDSP.h>
#include <CoreAudio/AudioHardware.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr OSStatus kNotPlanarFloat = -4;

const AudioStreamBasicDescription* streamDescription(const CMSampleBufferRef& sampleBuffer) {
    return CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(sampleBuffer));
}

// channels * frames 32-bit samples, when that many bytes can be addressed.
bool sampleCount(UInt32 channels, CMItemCount frames, std::size_t& count) {
    if (frames < 0) {
        return false;
    }
    const auto n = static_cast<std::uint64_t>(frames);
    // Dividing the limit avoids an overflow in the check itself, and a count that passes can be
    // multiplied by channels and by 4 bytes without wrapping. Zero channels skip the division and
    // give a count of 0.
    if (channels != 0 && n > std::numeric_limits<std::size_t>::max() / 4 / channels) {
        return false;
    }
    count = static_cast<std::size_t>(n) * channels;
    return true;
}

// A new data block holding the floats.
OSStatus makeBlock(const float* samples, std::size_t count, CMBlockBufferRef& block) {
    const std::size_t bytes = count * sizeof(float);
    // Without a memory pointer the block brings its own storage, so the caller's vector may be
    // released once the bytes are copied in.
    if (OSStatus status = CMBlockBufferCreateWithMemoryBlock(nullptr, bytes, {}, 0, bytes, 0, &block)) {
        return status;
    }
    if (!block) {
        return kCMBlockBufferStructureAllocationFailedErr;
    }
    return CMBlockBufferReplaceDataBytes(samples, block, 0, bytes);
}

OSStatus makeAudioBuffer(const CMBlockBufferRef& block, const CMFormatDescriptionRef& format, CMItemCount frames,
                         CMTime presentation, CMSampleBufferRef& out) {
    if (OSStatus status =
            CMAudioSampleBufferCreateWithPacketDescriptions(block, true, format, frames, presentation, nullptr, &out)) {
        return status;
    }
    // A call that succeeds without an object counts as failed, so callers may use out whenever
    // they get noErr.
    return out ? noErr : kCMSampleBufferError_AllocationFailed;
}

} // namespace

AudioResult<std::shared_ptr<CMBlockBufferBackedAudioBufferList>>
asAudioBufferList(const CMSampleBufferRef& sampleBuffer) {
    using Result = AudioResult<std::shared_ptr<CMBlockBufferBackedAudioBufferList>>;
    const AudioStreamBasicDescription* asbd = streamDescription(sampleBuffer);
    if (!asbd) {
        return Result::failure(kCMSampleBufferError_InvalidMediaFormat);
    }
    // A planar format needs one list entry per channel, an interleaved one a single entry: stereo
    // takes 2 or 1.
    const UInt32 entries = (asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? asbd->mChannelsPerFrame : 1;
    auto list = std::make_shared<ScopedAudioBufferList>(entries);
    CMBlockBufferRef block;
    if (OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
            sampleBuffer, nullptr, list->audioBufferList(), list->fullBufferlistSize(), 0, &block)) {
        return Result::failure(status);
    }
    if (!block) {
        return Result::failure(kCMSampleBufferError_RequiredParameterMissing);
    }
    // The list's entries point into the block's memory, so the two are handed on together.
    return Result::success(std::make_shared<CMBlockBufferBackedAudioBufferList>(std::move(block), std::move(list)));
}

CMSampleBufferRef deepCopy(const CMSampleBufferRef& sampleBuffer) {
    std::size_t sampleSize = 0;
    CMItemCount sizeEntries = 0;
    std::vector<std::size_t> sizes;
    // A failure here is accepted, because planar audio carries no sample sizes; sizes then stays
    // empty and the copy is created with no size entries.
    if (CMSampleBufferGetSampleSizeArray(sampleBuffer, 1, &sampleSize, &sizeEntries) == noErr) {
        if (sizeEntries != 1) {
            return nullptr;
        }
        sizes.push_back(sampleSize);
    }
    const auto list = asAudioBufferList(sampleBuffer);
    if (!list) {
        return nullptr;
    }
    const CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
    if (!format) {
        return nullptr;
    }
    CMSampleTimingInfo timing{};
    // One timing entry serves the whole buffer: the first frame's time and the duration of a
    // single frame.
    if (CMSampleBufferGetSampleTimingInfo(sampleBuffer, 0, &timing) != noErr) {
        return nullptr;
    }
    CMSampleBufferRef copy;
    if (CMSampleBufferCreate(nullptr, false, format, CMSampleBufferGetNumSamples(sampleBuffer), 1, &timing,
                             static_cast<CMItemCount>(sizes.size()), sizes.data(), &copy) != noErr ||
        !copy) {
        return nullptr;
    }
    // This call copies the samples into a new block, which makes the result independent of the
    // source's memory.
    if (CMSampleBufferSetDataBufferFromAudioBufferList(copy, 0, list.value()->audioBufferList()) != noErr) {
        return nullptr;
    }
    return copy;
}

AudioResult<CMFormatDescriptionRef> standardFormatDescription(const AudioStreamBasicDescription& description,
                                                              UInt32 numChannels) {
    using Result = AudioResult<CMFormatDescriptionRef>;
    if ((description.mFormatFlags & kPlanarFloatFormatFlags) != kPlanarFloatFormatFlags) {
        return Result::failure(paramErr);
    }
    AudioStreamBasicDescription asbd = description;
    // Changing the channel count alone is enough because the byte sizes of a planar format
    // describe one channel. An interleaved format would need new sizes as well, hence the check
    // above.
    asbd.mChannelsPerFrame = numChannels;
    CMFormatDescriptionRef format;
    if (OSStatus status = CMAudioFormatDescriptionCreate(&asbd, &format)) {
        return Result::failure(status);
    }
    if (!format) {
        return Result::failure(kCMFormatDescriptionError_AllocationFailed);
    }
    return Result::success(std::move(format));
}

CMSampleBufferRef interleavedToNonInterleaved(const CMSampleBufferRef& sampleBuffer) {
    const AudioStreamBasicDescription* asbd = streamDescription(sampleBuffer);
    if (!asbd) {
        return nullptr;
    }
    const UInt32 channels = asbd->mChannelsPerFrame;
    // A single channel looks the same in both layouts. This test precedes the format check, so
    // mono passes through whatever its sample type.
    if (channels < 2) {
        return sampleBuffer;
    }
    // Samples are read as 32-bit floats: any other width would come out as noise.
    if ((asbd->mFormatFlags & kPlanarFloatFormatFlags) != (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) ||
        asbd->mBitsPerChannel != 32) {
        return nullptr;
    }
    const CMItemCount frames = CMSampleBufferGetNumSamples(sampleBuffer);
    const CMBlockBufferRef source = CMSampleBufferGetDataBuffer(sampleBuffer);
    std::size_t count = 0;
    if (!source || !sampleCount(channels, frames, count)) {
        return nullptr;
    }
    std::vector<float> interleaved(count);
    if (CMBlockBufferCopyDataBytes(source, 0, count * sizeof(float), interleaved.data()) != noErr) {
        return nullptr;
    }
    std::vector<float> planes(count);
    const auto n = static_cast<std::size_t>(frames);
    // Channel i of frame j moves from i + channels * j to i * n + j. For stereo with 3 frames, the
    // right sample of frame 1 moves from index 3 to index 4.
    for (std::size_t i = 0; i < channels; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            planes[i * n + j] = interleaved[i + channels * j];
        }
    }
    CMBlockBufferRef block;
    if (makeBlock(planes.data(), count, block) != noErr) {
        return nullptr;
    }
    // Sizes count one channel, so a frame has 4 bytes however many channels there are, where
    // interleaved stereo has 8.
    AudioStreamBasicDescription planar{};
    planar.mSampleRate = asbd->mSampleRate;
    planar.mFormatID = asbd->mFormatID;
    planar.mFormatFlags = kPlanarFloatFormatFlags;
    planar.mBytesPerPacket = 4;
    planar.mFramesPerPacket = 1;
    planar.mBytesPerFrame = 4;
    planar.mChannelsPerFrame = channels;
    planar.mBitsPerChannel = 32;
    CMFormatDescriptionRef format;
    if (CMAudioFormatDescriptionCreate(&planar, &format) != noErr || !format) {
        return nullptr;
    }
    CMSampleBufferRef out;
    if (makeAudioBuffer(block, format, frames, CMSampleBufferGetPresentationTimeStamp(sampleBuffer), out) != noErr) {
        return nullptr;
    }
    return out;
}

// Planes 0 and 1 are the left and right of the result and are scaled by sysVolume. The planes
// after them are scaled by micVolume and added in pairs, left then right.
AudioResult<CMSampleBufferRef> multiChannelMixdownToStereo(const CMSampleBufferRef& sampleBuffer, Float32 sysVolume,
                                                           Float32 micVolume) {
    using Result = AudioResult<CMSampleBufferRef>;
    const AudioStreamBasicDescription* asbd = streamDescription(sampleBuffer);
    if (!asbd || (asbd->mFormatFlags & kPlanarFloatFormatFlags) != kPlanarFloatFormatFlags ||
        asbd->mBitsPerChannel != 32) {
        return Result::failure(kNotPlanarFloat);
    }
    const UInt32 channels = asbd->mChannelsPerFrame;
    // With two planes there is nothing to mix in, so the buffer is returned as it is and neither
    // volume is applied.
    if (channels == 2) {
        return Result::success(sampleBuffer);
    }
    if (channels < 2) {
        return Result::failure(paramErr);
    }
    const CMItemCount frames = CMSampleBufferGetNumSamples(sampleBuffer);
    const CMBlockBufferRef source = CMSampleBufferGetDataBuffer(sampleBuffer);
    std::size_t count = 0;
    if (!source) {
        return Result::failure(kCMSampleBufferError_RequiredParameterMissing);
    }
    if (!sampleCount(channels, frames, count)) {
        return Result::failure(kCMSampleBufferError_InvalidSampleData);
    }
    // The mix runs in place in this copy and ends up in its first 2 * n floats, the part that
    // makeBlock takes.
    std::vector<float> samples(count);
    if (OSStatus status = CMBlockBufferCopyDataBytes(source, 0, count * sizeof(float), samples.data())) {
        return Result::failure(status);
    }
    const auto n = static_cast<std::size_t>(frames);
    float* left = samples.data();
    float* right = left + n;
    // Both gains come before the additions, since the sums overwrite the first two planes. With 5
    // channels of 512 frames, sysVolume covers floats 0 to 1023 and micVolume 1024 to 2559.
    vDSP_vsmul(left, 1, &sysVolume, left, 1, 2 * n);
    vDSP_vsmul(left + 2 * n, 1, &micVolume, left + 2 * n, 1, (channels - 2) * n);
    const UInt32 micPlanes = channels - 2;
    // With 5 channels micPlanes is 3: k = 0 adds plane 2 to the left and plane 3 to the right,
    // then k = 2 ends the loop and plane 4 is left over.
    for (UInt32 k = 0; k + 1 < micPlanes; k += 2) {
        const float* first = left + (2 + k) * n;
        vDSP_vadd(left, 1, first, 1, left, 1, n);
        vDSP_vadd(right, 1, first + n, 1, right, 1, n);
    }
    // A plane without a partner goes to both sides. With 3 channels the loop above does not run,
    // and plane 2 is added to left and right.
    if (micPlanes % 2 == 1) {
        const float* last = left + (channels - 1) * n;
        vDSP_vadd(left, 1, last, 1, left, 1, n);
        vDSP_vadd(right, 1, last, 1, right, 1, n);
    }
    CMBlockBufferRef block;
    if (OSStatus status = makeBlock(samples.data(), 2 * n, block)) {
        return Result::failure(status);
    }
    // The source's rate and sample layout are kept and only the channel count becomes 2, matching
    // the two planes in the block.
    auto format = standardFormatDescription(*asbd, 2);
    if (!format) {
        return Result::failure(format.status());
    }
    CMSampleBufferRef out;
    if (OSStatus status =
            makeAudioBuffer(block, format.value(), frames, CMSampleBufferGetPresentationTimeStamp(sampleBuffer), out)) {
        return Result::failure(status);
    }
    return Result::success(std::move(out));
}
