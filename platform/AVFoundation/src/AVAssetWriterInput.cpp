/*
 * Holds one track's media type and settings and passes its samples to the writer core that
 * AVAssetWriter::add attached. The core is referred to weakly, so an input does not keep it alive
 * and answers false once it is gone.
 */
#include "AVFoundation/AVAssetWriterInput.h"

#include "AssetWriterCore.h"

namespace avf {

AVAssetWriterInput::AVAssetWriterInput(AVMediaType mediaType, std::optional<SettingsDictionary> outputSettings)
    : mediaType_(std::move(mediaType)), outputSettings_(std::move(outputSettings)) {}

bool AVAssetWriterInput::expectsMediaDataInRealTime() const {
    ns::LockGuard lock(mutex_);
    return expectsMediaDataInRealTime_;
}

void AVAssetWriterInput::setExpectsMediaDataInRealTime(bool expects) {
    ns::LockGuard lock(mutex_);
    expectsMediaDataInRealTime_ = expects;
}

bool AVAssetWriterInput::isReadyForMoreMediaData() const {
    std::shared_ptr<detail::AssetWriterCore> writer;
    {
        ns::LockGuard lock(mutex_);
        // The strong reference keeps the core alive for the call below, which runs after mutex_ is
        // released.
        writer = writer_.lock();
    }
    return writer && writer->isReadyForMoreMediaData();
}

bool AVAssetWriterInput::append(const CMSampleBufferRef& sampleBuffer) {
    std::shared_ptr<detail::AssetWriterCore> writer;
    {
        ns::LockGuard lock(mutex_);
        writer = writer_.lock();
    }
    // An input without a writer gives false too, the same answer as a false from the core.
    return writer && writer->appendVideo(sampleBuffer);
}

} // namespace avf
