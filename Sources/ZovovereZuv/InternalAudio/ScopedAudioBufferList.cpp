#include "ZovovereZuv/ScopedAudioBufferList.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// Never less than the fixed part of the record, so that the count and the first entry can always be
// touched, even for a reported size that is shorter.
AudioBufferListPtr allocateZeroed(std::size_t byteSize) {
    void* memory = std::calloc(1, std::max(byteSize, sizeof(AudioBufferList)));
    return AudioBufferListPtr(static_cast<AudioBufferList*>(memory));
}

} // namespace

ScopedAudioBufferList::ScopedAudioBufferList(UInt32 numBuffers)
    : size_(audioBufferListSize(numBuffers)), list_(allocateZeroed(size_)) {
    if (!list_) {
        throw std::bad_alloc();
    }
    list_->mNumberBuffers = numBuffers;
}

std::shared_ptr<ScopedAudioBufferList> ScopedAudioBufferList::withByteSize(std::size_t byteSize) {
    AudioBufferListPtr list = allocateZeroed(byteSize);
    if (!list) {
        return nullptr;
    }
    return std::shared_ptr<ScopedAudioBufferList>(new ScopedAudioBufferList(byteSize, std::move(list)));
}

std::span<AudioBuffer> ScopedAudioBufferList::buffers() const {
    const std::size_t bytes = std::max(size_, sizeof(AudioBufferList));
    const std::size_t fit = (bytes - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    return {list_->mBuffers, std::min<std::size_t>(list_->mNumberBuffers, fit)};
}
