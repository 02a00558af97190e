#pragma once

#include <CoreMedia/CMSampleBuffer.h>

// Removes the echo of the played-out system sound from the microphone channels of captured aggregate buffers.
class AcousticEchoCanceller {
public:
    virtual ~AcousticEchoCanceller() = default;
    // A planar buffer of system left, system right and the echo-free microphone, for every complete frame of
    // the canceller now available; null when there is none yet or the buffer could not be used.
    virtual CMSampleBufferRef removeEchoes(const CMSampleBufferRef& sampleBuffer) = 0;
};
