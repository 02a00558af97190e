/*
 * Stores audio buffer lists in a byte ring as self-contained blocks: a header with timestamp,
 * total length and buffer descriptors, followed by the sample data of each buffer. Writing takes
 * two steps, preparing a block in the free space at the head and then producing it, which makes it
 * visible to the reader; the copy function does both. Reading works at the tail, where dequeue
 * copies out whole frames and leaves it to the partial consume to free a block or shorten it in
 * place. Each block's length is a multiple of 16, and a walk from block to block relies on it to
 * find the next header.
 */
#include <TPCircularBuffer/TPCircularBuffer+AudioBufferList.h>

#include <CoreAudio/HostTime.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using Block = TPCircularBufferABLBlockHeader;

// Rounds up to a multiple of 16: 1 becomes 16, 16 stays 16 and 17 becomes 32.
constexpr std::uintptr_t align16(std::uintptr_t value) {
    return (value + 15) & ~std::uintptr_t(15);
}

// The header with its descriptors; at least one descriptor is always there.
constexpr std::size_t headerSize(UInt32 numberOfBuffers) {
    return sizeof(Block) + (numberOfBuffers > 1 ? numberOfBuffers - 1 : 0) * sizeof(AudioBuffer);
}

std::uintptr_t address(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

// Host ticks per second from the timebase, read once: the only system call the audio threads may make.
// A plain atomic rather than a function-local static, whose first-use guard could block.
double hostTicksPerSecond() {
    static std::atomic<double> cached{0.0};
    double ticks = cached.load(std::memory_order_relaxed);
    // Zero means not read yet. Threads that get here together compute the same value, so it does
    // not matter whose store comes last.
    if (ticks == 0.0) {
        mach_timebase_info_data_t timebase;
        mach_timebase_info(&timebase);
        // The timebase gives nanoseconds per tick as a fraction; 125/3 is about 41.67 ns, which
        // makes 24 million ticks per second.
        ticks = 1.0 / ((double(timebase.numer) / double(timebase.denom)) * 1.0e-9);
        cached.store(ticks, std::memory_order_relaxed);
    }
    return ticks;
}

Block* headBlock(TPCircularBuffer* buffer, UInt32* available) {
    return static_cast<Block*>(TPCircularBufferHead(buffer, available));
}

Block* tailBlock(TPCircularBuffer* buffer, UInt32* queued) {
    return static_cast<Block*>(TPCircularBufferTail(buffer, queued));
}

} // namespace

// Returns a list whose buffers point into the ring's free space, or null when the block does not
// fit. Nothing is queued until TPCircularBufferProduceAudioBufferList is called, and preparing
// again before that overwrites the same space.
AudioBufferList* TPCircularBufferPrepareEmptyAudioBufferList(TPCircularBuffer* buffer, UInt32 numberOfBuffers,
                                                             UInt32 bytesPerBuffer, const AudioTimeStamp* inTimestamp) {
    UInt32 available = 0;
    Block* block = headBlock(buffer, &available);
    // 64-bit sums: a huge buffer size must not wrap round and pass as small.
    if (block == nullptr ||
        std::uint64_t(available) < headerSize(numberOfBuffers) + std::uint64_t(numberOfBuffers) * bytesPerBuffer) {
        return nullptr;
    }

    if (inTimestamp != nullptr) {
        block->timestamp = *inTimestamp;
    } else {
        block->timestamp = AudioTimeStamp{};
    }
    std::memset(static_cast<void*>(&block->bufferList), 0, headerSize(numberOfBuffers) - offsetof(Block, bufferList));
    block->bufferList.mNumberBuffers = numberOfBuffers;

    // Offsets from the block start, in 64 bits for the same reason.
    std::uint64_t offset = headerSize(numberOfBuffers);
    for (UInt32 i = 0; i < numberOfBuffers; ++i) {
        offset = align16(offset);
        // Checked again for each buffer because the first test leaves out the padding. If the
        // header ends at a multiple of 16, two buffers of 100 bytes start 0 and 112 bytes after
        // it, and the block ends at 224 rather than 200.
        if (offset + bytesPerBuffer > available) {
            return nullptr;
        }
        AudioBuffer& descriptor = block->bufferList.mBuffers[i];
        descriptor.mData = reinterpret_cast<char*>(block) + offset;
        descriptor.mDataByteSize = bytesPerBuffer;
        descriptor.mNumberChannels = 1;
        offset += bytesPerBuffer;
    }

    const std::uint64_t total = align16(offset);
    if (total > available) {
        return nullptr;
    }
    // An upper limit for now; producing may lower it if the caller shortened the last buffer.
    block->totalLength = static_cast<UInt32>(total);
    return &block->bufferList;
}

void TPCircularBufferProduceAudioBufferList(TPCircularBuffer* buffer, const AudioTimeStamp* inTimestamp) {
    UInt32 available = 0;
    // Finds the same block that was prepared, because the head does not move until the produce
    // call below.
    Block* block = headBlock(buffer, &available);
    TPCircularBufferRequire(block != nullptr);
    TPCircularBufferRequire(block->bufferList.mBuffers[0].mDataByteSize > 0);

    // Without a timestamp here, the one stored while preparing is kept.
    if (inTimestamp != nullptr) {
        block->timestamp = *inTimestamp;
    }
    const AudioBuffer& last = block->bufferList.mBuffers[std::max<UInt32>(block->bufferList.mNumberBuffers, 1) - 1];
    // Measured from the block's start to the end of the last buffer as it now stands, so space the
    // caller prepared but did not fill goes back to the ring.
    const std::uintptr_t calculatedLength = align16(address(last.mData) + last.mDataByteSize - address(block));
    TPCircularBufferRequire(calculatedLength <= block->totalLength && calculatedLength <= available);
    block->totalLength = static_cast<UInt32>(calculatedLength);
    // Comes last, since from here on the reader may use the block and its header must be complete.
    TPCircularBufferProduce(buffer, block->totalLength);
}

bool TPCircularBufferCopyAudioBufferList(TPCircularBuffer* buffer, const AudioBufferList* bufferList,
                                         const AudioTimeStamp* inTimestamp, UInt32 frames,
                                         const AudioStreamBasicDescription* audioDescription) {
    if (frames == 0 || bufferList->mNumberBuffers == 0) {
        return true;
    }
    std::uint64_t byteCount = bufferList->mBuffers[0].mDataByteSize;
    if (frames != kTPCircularBufferCopyAll) {
        TPCircularBufferRequire(audioDescription != nullptr);
        byteCount = std::uint64_t(frames) * audioDescription->mBytesPerFrame;
        // A caller may ask for fewer frames than the list holds, not more. It also means byteCount
        // fits in 32 bits when it is cast below.
        TPCircularBufferRequire(byteCount <= bufferList->mBuffers[0].mDataByteSize);
    }
    // An empty list counts as success without leaving a block, as producing demands a first buffer
    // that is not empty.
    if (byteCount == 0) {
        return true;
    }

    AudioBufferList* block = TPCircularBufferPrepareEmptyAudioBufferList(buffer, bufferList->mNumberBuffers,
                                                                         static_cast<UInt32>(byteCount), inTimestamp);
    if (block == nullptr) {
        return false;
    }
    for (UInt32 i = 0; i < bufferList->mNumberBuffers; ++i) {
        // Never read past a source buffer that is shorter than the first (or has no memory): pad with silence.
        const AudioBuffer& source = bufferList->mBuffers[i];
        const std::size_t copied = source.mData != nullptr ? std::min<std::size_t>(byteCount, source.mDataByteSize) : 0;
        std::memcpy(block->mBuffers[i].mData, source.mData, copied);
        // If the first buffer has 400 bytes and this one 300, the last 100 bytes of its copy
        // become zero.
        std::memset(static_cast<char*>(block->mBuffers[i].mData) + copied, 0, byteCount - copied);
    }
    TPCircularBufferProduceAudioBufferList(buffer, nullptr);
    return true;
}

void TPCircularBufferConsumeNextBufferListPartial(TPCircularBuffer* buffer, UInt32 framesToConsume,
                                                  const AudioStreamBasicDescription* audioFormat) {
    UInt32 queued = 0;
    Block* block = tailBlock(buffer, &queued);
    if (block == nullptr) {
        return;
    }
    AudioBufferList& list = block->bufferList;
    const UInt32 firstSize = list.mBuffers[0].mDataByteSize;
    const auto bytes = static_cast<UInt32>(
        std::min<std::uint64_t>(std::uint64_t(framesToConsume) * audioFormat->mBytesPerFrame, firstSize));
    // The request covers the whole block, so all of it goes, padding included. Beyond this point
    // bytes is exactly the requested frames times the frame size, which the timestamp steps below
    // rely on.
    if (bytes == firstSize) {
        TPCircularBufferConsume(buffer, block->totalLength);
        return;
    }

    for (UInt32 i = 0; i < list.mNumberBuffers; ++i) {
        TPCircularBufferRequire(bytes <= list.mBuffers[i].mDataByteSize);
        // The samples stay where they are; only the pointers and sizes in the header move past the
        // consumed part.
        list.mBuffers[i].mData = static_cast<char*>(list.mBuffers[i].mData) + bytes;
        list.mBuffers[i].mDataByteSize -= bytes;
    }
    AudioTimeStamp& timestamp = block->timestamp;
    if ((timestamp.mFlags & kAudioTimeStampSampleTimeValid) != 0) {
        timestamp.mSampleTime += framesToConsume;
    }
    // Consuming 441 frames at 44100 Hz moves the host time on by 10 ms, or 240000 ticks at 24
    // million per second.
    if ((timestamp.mFlags & kAudioTimeStampHostTimeValid) != 0 && audioFormat->mSampleRate > 0) {
        timestamp.mHostTime +=
            static_cast<UInt64>((double(framesToConsume) / audioFormat->mSampleRate) * hostTicksPerSecond());
    }

    // Move the header up to the remaining data, keeping the block 16-aligned, and free the bytes before it.
    const UInt32 distance = bytes & ~UInt32(15);
    if (distance == 0) {
        return;
    }
    // Lowered before the move, so the header carries the new length to its new place.
    block->totalLength -= distance;
    // Old and new header overlap when the distance is shorter than the header, hence memmove. The
    // buffer pointers are absolute and stay valid.
    std::memmove(reinterpret_cast<char*>(block) + distance, static_cast<const void*>(block),
                 headerSize(list.mNumberBuffers));
    // Only now may the writer reuse the bytes in front, since the header no longer lies in them.
    TPCircularBufferConsume(buffer, distance);
}

void TPCircularBufferDequeueBufferListFrames(TPCircularBuffer* buffer, UInt32* ioLengthInFrames,
                                             const AudioBufferList* outputBufferList, AudioTimeStamp* outTimestamp,
                                             const AudioStreamBasicDescription* audioFormat) {
    const UInt32 bytesPerFrame = audioFormat->mBytesPerFrame;
    TPCircularBufferRequire(bytesPerFrame > 0);
    bool hasTimestamp = false;
    // Counts down to what could not be delivered. If 512 frames of 4 bytes are asked for and 300
    // are queued, 848 bytes or 212 frames remain, and the caller's count becomes 300.
    std::uint64_t bytesToGo = std::uint64_t(*ioLengthInFrames) * bytesPerFrame;
    std::uint64_t bytesCopied = 0;
    while (bytesToGo > 0) {
        UInt32 queued = 0;
        Block* block = tailBlock(buffer, &queued);
        if (block == nullptr) {
            break;
        }
        // The timestamp returned is that of the first block met, even when the frames come from
        // several.
        if (!hasTimestamp) {
            if (outTimestamp != nullptr) {
                *outTimestamp = block->timestamp;
            }
            hasTimestamp = true;
        }
        // Only whole frames are taken. A block holding less than one frame can never be taken in part: drop it,
        // or the loop would spin on it for ever.
        const std::uint64_t wholeBytes =
            std::uint64_t(block->bufferList.mBuffers[0].mDataByteSize / bytesPerFrame) * bytesPerFrame;
        if (wholeBytes == 0) {
            TPCircularBufferConsume(buffer, block->totalLength);
            continue;
        }
        const std::uint64_t bytesToCopy = std::min(bytesToGo, wholeBytes);
        // Without an output list the frames are consumed uncopied, which is how a backlog is
        // thrown away.
        if (outputBufferList != nullptr) {
            // Only buffers present on both sides are copied; further output buffers keep their
            // contents.
            const UInt32 count = std::min(outputBufferList->mNumberBuffers, block->bufferList.mNumberBuffers);
            for (UInt32 i = 0; i < count; ++i) {
                const AudioBuffer& destination = outputBufferList->mBuffers[i];
                TPCircularBufferRequire(bytesCopied + bytesToCopy <= destination.mDataByteSize);
                std::memcpy(static_cast<char*>(destination.mData) + bytesCopied, block->bufferList.mBuffers[i].mData,
                            bytesToCopy);
            }
        }
        // Follows the copy, because consuming releases the bytes to the writer.
        TPCircularBufferConsumeNextBufferListPartial(buffer, static_cast<UInt32>(bytesToCopy / bytesPerFrame),
                                                     audioFormat);
        bytesToGo -= bytesToCopy;
        bytesCopied += bytesToCopy;
    }
    if (!hasTimestamp && outTimestamp != nullptr) {
        *outTimestamp = AudioTimeStamp{};
    }
    *ioLengthInFrames -= static_cast<UInt32>(bytesToGo / bytesPerFrame);
}

UInt32 TPCircularBufferPeek(TPCircularBuffer* buffer, AudioTimeStamp* outTimestamp,
                            const AudioStreamBasicDescription* audioFormat) {
    UInt32 queued = 0;
    Block* block = tailBlock(buffer, &queued);
    // An empty ring reports zero frames and leaves outTimestamp untouched.
    if (block == nullptr) {
        return 0;
    }
    if (outTimestamp != nullptr) {
        *outTimestamp = block->timestamp;
    }
    const UInt32 bytesPerFrame = audioFormat->mBytesPerFrame;
    TPCircularBufferRequire(bytesPerFrame > 0);
    // Blocks are contiguous through the mirror, so the walk needs no wrap-around.
    const std::uintptr_t end = address(block) + queued;
    UInt32 frames = 0;
    // The end was fixed from one reading of the fill count, so blocks queued during the walk are
    // not included and the result is what was there at the start.
    while (address(block) < end) {
        frames += block->bufferList.mBuffers[0].mDataByteSize / bytesPerFrame; // whole frames, as a dequeue takes
        block = reinterpret_cast<Block*>(reinterpret_cast<char*>(block) + block->totalLength);
    }
    return frames;
}
