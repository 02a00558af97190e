#pragma once
// Audio buffer lists queued through the ring as blocks: a timestamp, the list and its sample bytes, taken out
// again by frame counts. The producer side is Prepare/Produce/Copy, the consumer side the rest; one ring
// carries one format, of which only mBytesPerFrame and mSampleRate are read. Nothing here allocates, locks or
// logs: these run on the audio threads.

#include <TPCircularBuffer/TPCircularBuffer.h>

// One queued block. It starts 16-byte aligned and its total length is a multiple of 16; bufferList's
// mNumberBuffers descriptors follow in place, then each buffer's data at the next 16-byte-aligned address. The
// descriptors hold absolute addresses inside the ring (possibly in its mirror). Every buffer of a block has the
// same size and one channel.
struct TPCircularBufferABLBlockHeader {
    AudioTimeStamp timestamp;
    UInt32 totalLength;
    AudioBufferList bufferList;
};

// Frames argument of TPCircularBufferCopyAudioBufferList: the whole list.
constexpr UInt32 kTPCircularBufferCopyAll = UINT32_MAX;

// A block of `numberOfBuffers` buffers of `bytesPerBuffer` bytes at the head, not yet queued: the caller fills
// the data (and may lower mDataByteSize), then produces it. Nothing when it does not fit.
AudioBufferList* TPCircularBufferPrepareEmptyAudioBufferList(TPCircularBuffer* buffer, UInt32 numberOfBuffers,
                                                             UInt32 bytesPerBuffer, const AudioTimeStamp* inTimestamp);

// Queues the prepared block, with the timestamp when one is given.
void TPCircularBufferProduceAudioBufferList(TPCircularBuffer* buffer, const AudioTimeStamp* inTimestamp);

// Queues `frames` frames (kTPCircularBufferCopyAll: all) of every buffer of the list as one block. False when the
// ring has too little room, and then nothing changes.
bool TPCircularBufferCopyAudioBufferList(TPCircularBuffer* buffer, const AudioBufferList* bufferList,
                                         const AudioTimeStamp* inTimestamp, UInt32 frames,
                                         const AudioStreamBasicDescription* audioDescription);

// Takes up to `framesToConsume` frames off the tail block; a block taken in part keeps the rest, its timestamp
// advanced by the frames taken.
void TPCircularBufferConsumeNextBufferListPartial(TPCircularBuffer* buffer, UInt32 framesToConsume,
                                                  const AudioStreamBasicDescription* audioFormat);

// Takes up to *ioLengthInFrames frames, across blocks, into the destination's buffers (or discards them when
// there is none) and sets *ioLengthInFrames to the frames taken. The timestamp is that of the first block
// taken from, zeroed when the ring was empty.
void TPCircularBufferDequeueBufferListFrames(TPCircularBuffer* buffer, UInt32* ioLengthInFrames,
                                             const AudioBufferList* outputBufferList, AudioTimeStamp* outTimestamp,
                                             const AudioStreamBasicDescription* audioFormat);

// Frames queued, over all blocks, and the first block's timestamp; 0 when empty.
UInt32 TPCircularBufferPeek(TPCircularBuffer* buffer, AudioTimeStamp* outTimestamp,
                            const AudioStreamBasicDescription* audioFormat);
