/*
 * Frames enter through addSample, which adopts the format of the first usable buffer and queues
 * its data block, and leave through popSampleBuffer, which takes pieces from the front until the
 * asked count is reached. A piece needed only in part is split, and its rest returns to the front
 * with a later time stamp. The running frame total lets a pop be refused before the queue is
 * touched. Each plane is gathered on its own and the planes are joined at the end, because one
 * output plane can span several pieces.
 */
#include "ZovovereZuv/AudioBufferWithFixedSampleSize.h"

#include "ZovovereZuv/PrintPlainLine.h"

#include <cmath>
#include <limits>
#include <vector>

// A refused format leaves formatDesc unset, which is how addSample learns of the refusal. The
// fields are set together after the last check, so they describe one format.
void AudioBufferWithFixedSampleSize::lateInit(const CMFormatDescriptionRef& newFormatDesc) {
    const AudioStreamBasicDescription* asbd = CMAudioFormatDescriptionGetStreamBasicDescription(newFormatDesc);
    if (!asbd) {
        return;
    }
    // The rate times split pieces, so it must be a usable timescale; frames must have a size.
    const double rate = std::trunc(asbd->mSampleRate);
    if (!std::isfinite(rate) || rate < 1 || rate > std::numeric_limits<SInt32>::max() || asbd->mBytesPerFrame == 0) {
        return;
    }
    formatDesc = newFormatDesc;
    // Planar formats count one channel in mBytesPerFrame, interleaved ones all channels, so frames
    // times bytesPerFrame is the size of one plane either way. Float stereo gives 4 with two
    // planes, or 8 with one.
    bytesPerFrame = asbd->mBytesPerFrame;
    numNonInterleavedChannels = (asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? asbd->mChannelsPerFrame : 1;
    sampleRate = static_cast<SInt32>(rate);
}

bool AudioBufferWithFixedSampleSize::addSample(const CMSampleBufferRef& sampleBuffer) {
    const CMFormatDescriptionRef newFormatDesc = CMSampleBufferGetFormatDescription(sampleBuffer);
    if (!newFormatDesc) {
        return false;
    }
    if (!formatDesc) {
        lateInit(newFormatDesc);
        if (!formatDesc) {
            return false;
        }
    }
    // One output can join frames of several inputs under the single formatDesc, so a buffer with
    // another layout must not enter the queue.
    if (!CMFormatDescriptionEqual(formatDesc, newFormatDesc)) {
        printPlainLine("ERROR: buffer changed format " + CMFormatDescriptionCopyDescription(formatDesc) + " -> " +
                       CMFormatDescriptionCopyDescription(newFormatDesc));
        return false;
    }
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sampleBuffer);
    if (!block) {
        return false;
    }
    // Every later reference into the block must stay inside it.
    const SInt64 numSamples = CMSampleBufferGetNumSamples(sampleBuffer);
    // The product is taken in 128 bits so that a huge frame count cannot wrap and pass the length
    // check. 1024 frames of planar float stereo need 1024 * 4 * 2 = 8192 bytes. Empty buffers are
    // refused too, so each queued piece holds at least one frame.
    const auto planeBytes = static_cast<unsigned __int128>(numSamples < 0 ? 0 : numSamples) * bytesPerFrame;
    if (numSamples <= 0 || planeBytes * numNonInterleavedChannels > CMBlockBufferGetDataLength(block)) {
        return false;
    }
    inBuffers.push_back({std::move(block), CMSampleBufferGetPresentationTimeStamp(sampleBuffer), numSamples});
    inBuffersNumSamples += numSamples;
    return true;
}

CMSampleBufferRef AudioBufferWithFixedSampleSize::popSampleBuffer(SInt64 ofNumSamples) {
    // Past this check at least one piece is queued, so front() is valid here and on each pass of
    // the loop.
    if (ofNumSamples <= 0 || inBuffersNumSamples < ofNumSamples) {
        return nullptr;
    }
    const CMTime pts = inBuffers.front().pts;
    std::vector<CMBlockBufferRef> planes(numNonInterleavedChannels);
    for (auto& plane : planes) {
        if (CMBlockBufferCreateEmpty(0, 0, &plane) != noErr || !plane) {
            return nullptr;
        }
    }
    SInt64 remaining = ofNumSamples;
    // With pieces of 1024 frames and 1500 asked, the first pass takes all 1024, and the second
    // takes 476 and puts 548 back.
    while (remaining > 0) {
        ProtoSampleBuffer piece = std::move(inBuffers.front());
        inBuffers.pop_front();
        inBuffersNumSamples -= piece.numSamples; // counted back below for what stays queued
        const SInt64 take = std::min(remaining, piece.numSamples);
        // The distance between planes follows from the whole piece, not from the part taken.
        const auto stride = static_cast<std::size_t>(piece.numSamples * bytesPerFrame);
        const auto taken = static_cast<std::size_t>(take * bytesPerFrame);
        for (UInt32 k = 0; k < numNonInterleavedChannels; ++k) {
            if (CMBlockBufferAppendBufferReference(planes[k], piece.block, k * stride, taken, 0) != noErr) {
                return nullptr;
            }
        }
        if (piece.numSamples > take) {
            const auto left = static_cast<std::size_t>((piece.numSamples - take) * bytesPerFrame);
            CMBlockBufferRef rest;
            if (CMBlockBufferCreateEmpty(numNonInterleavedChannels, 0, &rest) != noErr || !rest) {
                return nullptr;
            }
            // The remaining parts are packed back to back, so the rest obeys the same plane layout
            // as a fresh piece. In the example at 4 bytes per frame, plane 1 is read from 4096 +
            // 1904 = 6000 and starts at 2192 in the rest.
            for (UInt32 k = 0; k < numNonInterleavedChannels; ++k) {
                if (CMBlockBufferAppendBufferReference(rest, piece.block, k * stride + taken, left, 0) != noErr) {
                    return nullptr;
                }
            }
            inBuffers.push_front(
                {std::move(rest), CMTimeAdd(piece.pts, CMTimeMake(take, sampleRate)), piece.numSamples - take});
            inBuffersNumSamples += piece.numSamples - take;
        }
        remaining -= take;
    }
    // Appending plane after plane gives the output the layout that a planar format needs, even
    // where a plane is itself made of several references.
    CMBlockBufferRef output;
    if (CMBlockBufferCreateEmpty(numNonInterleavedChannels, 0, &output) != noErr || !output) {
        return nullptr;
    }
    const auto planeLength = static_cast<std::size_t>(ofNumSamples * bytesPerFrame);
    for (const auto& plane : planes) {
        if (CMBlockBufferAppendBufferReference(output, plane, 0, planeLength, 0) != noErr) {
            return nullptr;
        }
    }
    CMSampleBufferRef sampleBuffer;
    if (CMAudioSampleBufferCreateWithPacketDescriptions(output, true, formatDesc, ofNumSamples, pts, nullptr,
                                                        &sampleBuffer) != noErr) {
        return nullptr;
    }
    return sampleBuffer;
}
