#pragma once
// Re-chunks a stream of audio sample buffers into buffers of exactly N frames without copying samples: it
// queues references to the incoming data blocks and builds each output from references into them. Planar
// formats must hold their planes one after the other in the block; an interleaved format counts as one plane.
// Not locked: used from one queue.

#include <CoreMedia/CMSampleBuffer.h>

#include <deque>

class AudioBufferWithFixedSampleSize {
public:
    AudioBufferWithFixedSampleSize() = default;
    AudioBufferWithFixedSampleSize(const AudioBufferWithFixedSampleSize&) = delete;
    AudioBufferWithFixedSampleSize& operator=(const AudioBufferWithFixedSampleSize&) = delete;

    // Queues the buffer; false when it is not taken: no format, a format other than the first buffer's (with
    // a line on standard output), a format whose rate cannot time the frames, or no data for its samples.
    bool addSample(const CMSampleBufferRef& sampleBuffer);

    // Exactly ofNumSamples frames from the front of the queue, stamped with the time of their first frame;
    // null when fewer are queued (the queue is then unchanged) or when the buffer cannot be built (the frames
    // taken for it are then lost).
    CMSampleBufferRef popSampleBuffer(SInt64 ofNumSamples);

private:
    struct ProtoSampleBuffer {
        CMBlockBufferRef block; // plane k at k * numSamples * bytesPerFrame
        CMTime pts;
        SInt64 numSamples;
    };

    void lateInit(const CMFormatDescriptionRef& formatDesc);

    CMFormatDescriptionRef formatDesc;
    UInt32 numNonInterleavedChannels = 0;
    SInt64 bytesPerFrame = 0;
    SInt32 sampleRate = 0;
    std::deque<ProtoSampleBuffer> inBuffers;
    SInt64 inBuffersNumSamples = 0; // always the sum of the queued pieces' numSamples
};
