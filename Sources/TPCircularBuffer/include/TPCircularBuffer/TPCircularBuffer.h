#pragma once
// A lock-free byte ring for one producer thread and one consumer thread. Its pages are mapped twice, back to
// back, so that any stretch of up to `length` bytes starting at the head or the tail is one contiguous area of
// memory, also where it runs past the end of the ring: callers never handle a wrap-around.

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <atomic>
#include <cstddef>

struct TPCircularBuffer {
    void* buffer = nullptr;           // start of the first of the two mappings
    UInt32 length = 0;                // usable bytes: the requested length rounded up to whole pages
    UInt32 tail = 0;                  // read offset from buffer, moved by the consumer only
    UInt32 head = 0;                  // write offset from buffer, moved by the producer only
    std::atomic<SInt32> fillCount{0}; // bytes queued; the only byte-level field both threads touch
    bool atomic = false;              // set once initialised: fill-count changes are atomic read-modify-writes
    // Frames the producer asks the consumer to drop from the oldest end when a full ring refuses new audio:
    // only the producer raises it and only the consumer lowers it, so the producer never takes frames out itself.
    std::atomic<UInt32> discardRequestFrames{0};
};

// Reports a broken precondition (the condition's text) on standard error and stops the process. Safe on
// real-time threads: it neither allocates nor locks.
[[noreturn]] void TPCircularBufferPreconditionFailure(const char* condition);

#define TPCircularBufferRequire(condition)                                                                             \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            TPCircularBufferPreconditionFailure(#condition);                                                           \
        }                                                                                                              \
    } while (false)

// Maps the doubled storage of at least `length` (> 0) bytes and resets the descriptor. False, with a line on
// standard output, when the address space cannot provide it. `structSize` is the caller's sizeof the
// descriptor: a caller built against another layout stops the process.
bool _TPCircularBufferInit(TPCircularBuffer* buffer, UInt32 length, std::size_t structSize);

inline bool TPCircularBufferInit(TPCircularBuffer* buffer, UInt32 length) {
    return _TPCircularBufferInit(buffer, length, sizeof(TPCircularBuffer));
}

// Unmaps both mappings and zeroes the descriptor. Only once no thread uses the ring.
void TPCircularBufferCleanup(TPCircularBuffer* buffer);

// Producer: where to write and how many bytes are free there; nothing when the ring is full.
inline void* TPCircularBufferHead(TPCircularBuffer* buffer, UInt32* availableBytes) {
    const SInt32 fill = buffer->fillCount.load(std::memory_order_acquire);
    *availableBytes = buffer->length - static_cast<UInt32>(fill);
    if (*availableBytes == 0) {
        return nullptr;
    }
    return static_cast<char*>(buffer->buffer) + buffer->head;
}

// Consumer: where to read and how many bytes are queued there; nothing when the ring is empty.
inline void* TPCircularBufferTail(TPCircularBuffer* buffer, UInt32* availableBytes) {
    const SInt32 fill = buffer->fillCount.load(std::memory_order_acquire);
    *availableBytes = static_cast<UInt32>(fill);
    if (*availableBytes == 0) {
        return nullptr;
    }
    return static_cast<char*>(buffer->buffer) + buffer->tail;
}

// Producer: queues `amount` bytes written at the head. The bytes must be free.
inline void TPCircularBufferProduce(TPCircularBuffer* buffer, UInt32 amount) {
    // The consumer can only free bytes meanwhile, so a check against the count seen now is safe.
    TPCircularBufferRequire(amount <=
                            buffer->length - static_cast<UInt32>(buffer->fillCount.load(std::memory_order_acquire)));
    buffer->head = (buffer->head + amount) % buffer->length;
    buffer->fillCount.fetch_add(static_cast<SInt32>(amount), std::memory_order_acq_rel);
}

// Consumer: releases `amount` bytes read at the tail. The bytes must be queued.
inline void TPCircularBufferConsume(TPCircularBuffer* buffer, UInt32 amount) {
    TPCircularBufferRequire(amount <= static_cast<UInt32>(buffer->fillCount.load(std::memory_order_acquire)));
    buffer->tail = (buffer->tail + amount) % buffer->length;
    buffer->fillCount.fetch_sub(static_cast<SInt32>(amount), std::memory_order_acq_rel);
}
