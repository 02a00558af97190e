/*
 * Allocates the ring's struct and maps its memory in one step, and releases them in reverse, since
 * the cleanup needs the struct.
 */
#include "ZovovereZuv/AudioRingBuffer.h"

#include "ZovovereZuv/InternalAudioDebugging.h"

#include <memory>

AudioRingBuffer::~AudioRingBuffer() {
    InternalAudioDebugging::log("AudioRingBuffer deinit");
    if (ringBuffer_ != nullptr) {
        TPCircularBufferCleanup(ringBuffer_);
        delete ringBuffer_;
    }
}

bool AudioRingBuffer::setupRingBuffer() {
    if (ringBuffer_ != nullptr) {
        return true; // a second ring would leak the first one's mappings
    }
    // The local owner frees the struct when the mapping fails, leaving ringBuffer_ null for
    // another try.
    auto ring = std::make_unique<TPCircularBuffer>();
    if (!TPCircularBufferInit(ring.get(), kRequestedLength)) {
        return false;
    }
    ringBuffer_ = ring.release();
    return true;
}
