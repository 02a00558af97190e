/*
 * Capture and playback run on separate threads and meet only in a ring and its atomic
 * discardRequestFrames counter. The capture side appends; when an append fails it adds to that
 * counter and tries once more. The playback side first settles the counter and trims any backlog,
 * then either takes a full slice and scales it or plays silence. Frames thus leave the ring on the
 * consumer's side alone, which lets both sides work without a lock. Both kinds of drop feed
 * process-wide totals that can be read at any time.
 */
#include "HALAudioPlayThruRenderCallback/HALAudioPlayThruRenderCallback.h"

#include <Accelerate/vDSP.h>
#include <Foundation/StandardStreams.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace {

// A line for standard output from a real-time thread: built on the stack and handed to the log's real-time
// slots, so no lock, no allocation and no write that a stopped reader could block.
class RealtimeLine {
public:
    // Text past the 160-byte buffer is cut off rather than overflowing it; once the buffer is
    // full, n is 0 and further appends do nothing.
    RealtimeLine& operator<<(std::string_view text) {
        const std::size_t n = std::min(text.size(), sizeof text_ - length_);
        std::memcpy(text_ + length_, text.data(), n);
        length_ += n;
        return *this;
    }
    RealtimeLine& operator<<(int value) {
        // A number that does not fit whole is left out, since length_ moves only when the
        // conversion succeeds.
        const auto result = std::to_chars(text_ + length_, text_ + sizeof text_, value);
        if (result.ec == std::errc()) {
            length_ = static_cast<std::size_t>(result.ptr - text_);
        }
        return *this;
    }
    void write() const { ns::writeStandardOutputRealtime({text_, length_}); }

private:
    char text_[160];
    std::size_t length_ = 0;
};

// Shared by all rings in the process, so a caller interested in one stretch of playback compares
// two readings. Relaxed order is enough because no other data is published through these counters.
std::atomic<UInt64> discardedBlocks{0};
std::atomic<UInt64> discardedFrames{0};

// A trim that removed nothing is not counted as a block, as when a discard request meets an empty
// ring.
void countDiscard(UInt32 frames) {
    if (frames == 0) {
        return;
    }
    discardedBlocks.fetch_add(1, std::memory_order_relaxed);
    discardedFrames.fetch_add(frames, std::memory_order_relaxed);
}

// Replaces the caller's flags outright and clears each buffer's full byte size, not just the
// requested frames. Buffers without memory are skipped.
void silence(AudioUnitRenderActionFlags* ioActionFlags, AudioBufferList* ioData) {
    *ioActionFlags = kAudioUnitRenderAction_OutputIsSilence;
    for (UInt32 i = 0; i < ioData->mNumberBuffers; ++i) {
        if (ioData->mBuffers[i].mData != nullptr) {
            std::memset(ioData->mBuffers[i].mData, 0, ioData->mBuffers[i].mDataByteSize);
        }
    }
}

OSStatus HALAudioPlayThruRenderCallback(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                        const AudioTimeStamp* /*inTimeStamp*/, UInt32 /*inBusNumber*/,
                                        UInt32 inNumberFrames, AudioBufferList* ioData) {
    auto* state = static_cast<HALAudioPlayThruRenderCallbackState*>(inRefCon);
    if (state->inputRingBuffer == nullptr) {
        (RealtimeLine() << "WARNING: consumer has NULL ringbuffer!\n").write();
        silence(ioActionFlags, ioData);
        return noErr;
    }

    // This may itself remove frames, so it must come before the choice below. As long as this
    // thread is the ring's sole consumer, the count can only grow afterwards, so the dequeue finds
    // the whole slice.
    const UInt32 available =
        TPCircularBufferPeekWithFastForward(state->inputRingBuffer, &state->formatASBD, inNumberFrames,
                                            state->lagThresholdFrames);
    if (available < inNumberFrames) {
        // Too little yet: take nothing, so the next slice plays as soon as enough has arrived.
        silence(ioActionFlags, ioData);
    } else {
        UInt32 frames = inNumberFrames;
        TPCircularBufferDequeueBufferListFrames(state->inputRingBuffer, &frames, ioData, nullptr, &state->formatASBD);
        for (UInt32 i = 0; i < ioData->mNumberBuffers; ++i) {
            auto* samples = static_cast<float*>(ioData->mBuffers[i].mData);
            // Treats each buffer as one plane with one float per frame, and never scales beyond
            // its byte size: 2048 bytes hold 512 samples.
            const UInt32 count = std::min<UInt32>(inNumberFrames, ioData->mBuffers[i].mDataByteSize / sizeof(float));
            if (samples != nullptr) {
                vDSP_vsmul(samples, 1, &state->volume, samples, 1, count);
            }
        }
    }

    // Runs after the gain and after silence too, so the second ring keeps pace with the output.
    // Only the missing-ring return above bypasses it.
    if (state->outputAECRingBuffer != nullptr) {
        WriteAudioBufferListToRingBuffer(ioData, state->outputAECRingBuffer, &state->formatASBD);
    }
    return noErr;
}

// An AudioBufferList with room for the two planes of the play-through format.
struct StereoBufferList {
    UInt32 mNumberBuffers = 2;
    AudioBuffer mBuffers[2];
};
// The cast in the input callback is valid only while both structs place their buffers at the same
// offset.
static_assert(offsetof(StereoBufferList, mBuffers) == offsetof(AudioBufferList, mBuffers));

OSStatus HALRecordingInputCallback(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                   const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                   AudioBufferList* /*ioData*/) {
    auto* state = static_cast<HALRecordingInputCallbackState*>(inRefCon);
    StereoBufferList list; // no sizes and no data: the unit points the buffers at its own memory
    auto* bufferList = reinterpret_cast<AudioBufferList*>(&list);
    const OSStatus status =
        AudioUnitRender(state->audioUnit, ioActionFlags, inTimeStamp, inBusNumber, inNumberFrames, bufferList);
    // Nothing is queued from a failed render; the unit gets the status back.
    if (status != noErr) {
        return status;
    }
    WriteAudioBufferListToRingBuffer(bufferList, state->outputRingBuffer, &state->formatASBD);
    return noErr;
}

} // namespace

AURenderCallbackStruct createHALAudioPlayThruRenderCallbackStruct(HALAudioPlayThruRenderCallbackState* state) {
    return AURenderCallbackStruct{HALAudioPlayThruRenderCallback, state};
}

AURenderCallbackStruct createHALRecordingInputCallbackStruct(HALRecordingInputCallbackState* state) {
    return AURenderCallbackStruct{HALRecordingInputCallback, state};
}

UInt32 TPCircularBufferPeekWithFastForward(TPCircularBuffer* ring, const AudioStreamBasicDescription* format,
                                           UInt32 inNumberFrames, UInt32 lagThresholdFrames) {
    UInt32 available = TPCircularBufferPeek(ring, nullptr, format);

    // The producer found the ring full: the oldest frames give way, up to what was queued when we looked (so
    // that nothing queued since is taken). The whole request is settled by this.
    const UInt32 requested = ring->discardRequestFrames.load(std::memory_order_acquire);
    if (requested > 0) {
        UInt32 frames = std::min(requested, available);
        TPCircularBufferDequeueBufferListFrames(ring, &frames, nullptr, nullptr, format);
        countDiscard(frames);
        // Subtracts what was read instead of storing zero, so a request added meanwhile survives:
        // 512 read, 512 more added, 512 left for the next call. Using requested rather than frames
        // also clears any part that exceeded the queue.
        ring->discardRequestFrames.fetch_sub(requested, std::memory_order_acq_rel);
        available = TPCircularBufferPeek(ring, nullptr, format);
    }

    // With 512 requested and a threshold of 0, 1536 queued frames stay, while 1537 lose 1025. The
    // 64-bit product cannot wrap, and passing this test guarantees that the subtraction below does
    // not underflow.
    if (std::uint64_t(available) > std::max<std::uint64_t>(3 * std::uint64_t(inNumberFrames), lagThresholdFrames)) {
        const UInt32 excess = available - inNumberFrames;
        (RealtimeLine() << "Consumer lag, fast forwarding through " << int(excess) << " ring buffer frames, leaving "
                        << int(inNumberFrames) << ", inNumberFrames: " << int(inNumberFrames) << "\n")
            .write();
        UInt32 frames = excess;
        TPCircularBufferDequeueBufferListFrames(ring, &frames, nullptr, nullptr, format);
        countDiscard(frames);
        available = TPCircularBufferPeek(ring, nullptr, format);
    }
    return available;
}

bool WriteAudioBufferListToRingBuffer(const AudioBufferList* bufferList, TPCircularBuffer* ring,
                                      const AudioStreamBasicDescription* format) {
    if (TPCircularBufferCopyAudioBufferList(ring, bufferList, nullptr, kTPCircularBufferCopyAll, format)) {
        return true;
    }
    // Counted from the first buffer alone, so mBytesPerFrame must be the size within one plane:
    // 2048 bytes at 4 per frame make 512. An empty list or a zero frame size asks for nothing.
    const UInt32 frames = bufferList->mNumberBuffers > 0 && format->mBytesPerFrame > 0
                              ? bufferList->mBuffers[0].mDataByteSize / format->mBytesPerFrame
                              : 0;
    // Saturating, so that a consumer that stays away for a long time cannot make the request wrap round.
    UInt32 pending = ring->discardRequestFrames.load(std::memory_order_relaxed);
    // A failed exchange reloads pending, so the capped sum is worked out afresh against the
    // consumer's concurrent subtraction. With pending at UINT32_MAX - 10, a request for 512 adds
    // just 10.
    while (!ring->discardRequestFrames.compare_exchange_weak(pending, pending + std::min(frames, UINT32_MAX - pending),
                                                             std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    // Succeeds only if the consumer made room since the first try. The request stands either way.
    return TPCircularBufferCopyAudioBufferList(ring, bufferList, nullptr, kTPCircularBufferCopyAll, format);
}

UInt32 playThroughLagThresholdFrames(UInt32 inputChunkFrames, UInt32 outputChunkFrames) {
    // Chunks of 1024 and 512 give 4608. Two zeros give 0, which leaves the three-request minimum
    // in charge.
    return UInt32(std::min<std::uint64_t>(3 * (std::uint64_t(inputChunkFrames) + outputChunkFrames), UINT32_MAX));
}

// The two loads are separate, so a reading taken during a trim may include its block but not yet
// its frames.
PlayThroughDiscards playThroughDiscardTotals() {
    return {discardedBlocks.load(std::memory_order_relaxed), discardedFrames.load(std::memory_order_relaxed)};
}
