/*
 * Passes samples and readiness queries to the writer core that AVAssetWriter::add() linked to this
 * input. The link is weak: before it is made, or once the core is gone, both calls answer false.
 */
#include "AVFoundation/AVAssetWriterInput.h"

#include "AssetWriterCore.h"

namespace avf {

AVAssetWriterInput::AVAssetWriterInput(AVMediaType mediaType, std::optional<SettingsDictionary> outputSettings)
    : mediaType_(std::move(mediaType)), outputSettings_(std::move(outputSettings)) {}

bool AVAssetWriterInput::expectsMediaDataInRealTime() const {
    std::lock_guard lock(mutex_);
    return expectsMediaDataInRealTime_;
}

void AVAssetWriterInput::setExpectsMediaDataInRealTime(bool expects) {
    std::lock_guard lock(mutex_);
    expectsMediaDataInRealTime_ = expects;
}

bool AVAssetWriterInput::isReadyForMoreMediaData() const {
    std::shared_ptr<detail::AssetWriterCore> writer;
    {
        std::lock_guard lock(mutex_);
        writer = writer_.lock();
    }
    return writer && writer->isReadyForMoreMediaData();
}

bool AVAssetWriterInput::append(const CMSampleBufferRef& sampleBuffer) {
    std::shared_ptr<detail::AssetWriterCore> writer;
    {
        // The lock covers only taking a strong reference, which keeps the core alive through the
        // call without holding the input's mutex meanwhile.
        std::lock_guard lock(mutex_);
        writer = writer_.lock();
    }
    return writer && writer->appendVideo(sampleBuffer);
}

} // namespace avf
