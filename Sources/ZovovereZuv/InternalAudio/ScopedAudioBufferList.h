#pragma once
// A heap AudioBufferList that is freed with its owner.

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <cstddef>
#include <memory>
#include <span>

class ScopedAudioBufferList {
public:
    // Room for numBuffers buffers, each empty (no channels, no bytes, no data). Throws std::bad_alloc.
    explicit ScopedAudioBufferList(UInt32 numBuffers);
    // A zeroed record of exactly byteSize bytes, for a list whose size the hardware reports; null when it
    // cannot be allocated.
    static std::shared_ptr<ScopedAudioBufferList> withByteSize(std::size_t byteSize);

    ScopedAudioBufferList(const ScopedAudioBufferList&) = delete;
    ScopedAudioBufferList& operator=(const ScopedAudioBufferList&) = delete;

    // Bytes of the list record.
    std::size_t fullBufferlistSize() const { return size_; }
    AudioBufferList* audioBufferList() const { return list_.get(); }
    // The buffers the list claims, cut to those that fit in its record, so that a count written by someone
    // else never leads a reader past the memory.
    std::span<AudioBuffer> buffers() const;

private:
    ScopedAudioBufferList(std::size_t byteSize, AudioBufferListPtr list) : size_(byteSize), list_(std::move(list)) {}

    std::size_t size_;
    AudioBufferListPtr list_;
};
