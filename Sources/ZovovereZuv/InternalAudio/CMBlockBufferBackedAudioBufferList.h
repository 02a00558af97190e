#pragma once
// An audio buffer list whose buffers point into a data block, kept together with that block so that the
// list never outlives the bytes it points to.

#include "ZovovereZuv/ScopedAudioBufferList.h"

#include <CoreMedia/CMBlockBuffer.h>

#include <memory>

class CMBlockBufferBackedAudioBufferList {
public:
    CMBlockBufferBackedAudioBufferList(CMBlockBufferRef block, std::shared_ptr<ScopedAudioBufferList> scopedABL)
        : block_(std::move(block)), scopedABL_(std::move(scopedABL)) {}

    CMBlockBufferBackedAudioBufferList(const CMBlockBufferBackedAudioBufferList&) = delete;
    CMBlockBufferBackedAudioBufferList& operator=(const CMBlockBufferBackedAudioBufferList&) = delete;

    const CMBlockBufferRef& block() const { return block_; }
    const ScopedAudioBufferList& scopedABL() const { return *scopedABL_; }
    AudioBufferList* audioBufferList() const { return scopedABL_->audioBufferList(); }

private:
    CMBlockBufferRef block_;
    std::shared_ptr<ScopedAudioBufferList> scopedABL_;
};
