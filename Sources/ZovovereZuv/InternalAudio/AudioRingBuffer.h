#pragma once
// Owns one mirrored ring of the play-through: created empty, given its ring by setupRingBuffer(), and unmapped
// when released. The owner hands ringBuffer() to the audio callbacks and keeps this object alive for as long
// as any audio unit may use that pointer.

#include <TPCircularBuffer/TPCircularBuffer.h>

class AudioRingBuffer {
public:
    // Requested bytes: about 2.5 s of 44.1 kHz stereo float blocks; 884736 usable with 4096-byte pages.
    static constexpr UInt32 kRequestedLength = 883200;

    AudioRingBuffer() = default;
    ~AudioRingBuffer();
    AudioRingBuffer(const AudioRingBuffer&) = delete;
    AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

    // The ring; null until setupRingBuffer() succeeds.
    TPCircularBuffer* ringBuffer() const { return ringBuffer_; }

    // Maps the ring. False, with no ring, when the address space cannot provide it. Once set up, later
    // calls keep the ring and return true.
    bool setupRingBuffer();

private:
    TPCircularBuffer* ringBuffer_ = nullptr;
};
