/*
 * Checks a caller's requests for an MPEG-4 file and hands the work to a shared AssetWriterCore,
 * which answers for the URL, the status, the error and the video settings. An input is tied to
 * that core by add, which goes ahead only when canAdd agrees. From then on the input appends
 * straight to the core, without passing through the writer.
 */
#include "AVFoundation/AVAssetWriter.h"

#include "AssetWriterCore.h"

#include <AVFoundation/AVError.h>
#include <Foundation/PlatformException.h>

namespace avf {

AVAssetWriter::AVAssetWriter(const ns::URL& outputURL, const AVFileType& fileType) {
    if (!outputURL.isFileURL() || outputURL.hasDirectoryPath()) {
        throw AVError(AVErrorUnknown, {{ns::NSLocalizedDescriptionKey, "The output URL does not name a file."}});
    }
    if (fileType != AVFileTypeMPEG4) {
        throw AVError(AVErrorUnknown, {{ns::NSLocalizedDescriptionKey, "The file type is not supported."}});
    }
    core_ = std::make_shared<detail::AssetWriterCore>(outputURL);
}

// A writer let go while finishing keeps its core alive until the finish is done.
AVAssetWriter::~AVAssetWriter() = default;

const ns::URL& AVAssetWriter::outputURL() const {
    return core_->url();
}

// The constructor refuses any other type, so this constant is the type of each writer that exists.
const AVFileType& AVAssetWriter::outputFileType() const {
    return AVFileTypeMPEG4;
}

bool AVAssetWriter::shouldOptimizeForNetworkUse() const {
    return core_->optimizeForNetworkUse();
}

void AVAssetWriter::setShouldOptimizeForNetworkUse(bool optimize) {
    core_->setOptimizeForNetworkUse(optimize);
}

bool AVAssetWriter::canApply(const std::optional<SettingsDictionary>& outputSettings,
                             const AVMediaType& mediaType) const {
    // Frames are always re-encoded, so there are no pass-through (settings-less) tracks; audio goes elsewhere.
    return mediaType == AVMediaTypeVideo && outputSettings && detail::canEncodeVideoSettings(*outputSettings);
}

bool AVAssetWriter::canAdd(const std::shared_ptr<AVAssetWriterInput>& input) const {
    // Inputs are taken only while the status is still unknown, and a second video input is
    // refused.
    if (!input || status() != Status::unknown || core_->hasVideoInput()) {
        return false;
    }
    {
        ns::LockGuard lock(input->mutex_);
        // The input refers to its writer's core weakly, so an input whose core is gone counts as
        // free and can be added again.
        if (!input->writer_.expired()) {
            return false;
        }
    }
    return canApply(input->outputSettings(), input->mediaType());
}

void AVAssetWriter::add(const std::shared_ptr<AVAssetWriterInput>& input) {
    if (!canAdd(input)) {
        throw ns::PlatformException("NSInvalidArgumentException", {}, "The input cannot be added to the writer.");
    }
    // canAdd went through canApply, which refuses missing settings, so there is a value to
    // dereference here. The settings go in before writer_ is set, so no sample reaches the core
    // through this input ahead of them.
    core_->setVideoSettings(*input->outputSettings());
    ns::LockGuard lock(input->mutex_);
    input->writer_ = core_;
}

bool AVAssetWriter::startWriting() {
    return core_->startWriting();
}

void AVAssetWriter::startSession(CMTime atSourceTime) {
    core_->startSession(atSourceTime);
}

void AVAssetWriter::finishWriting(std::function<void()> completionHandler) {
    core_->finishWriting(std::move(completionHandler));
}

void AVAssetWriter::cancelWriting() {
    core_->cancelWriting();
}

AVAssetWriter::Status AVAssetWriter::status() const {
    return core_->status();
}

ns::ErrorPtr AVAssetWriter::error() const {
    return core_->error();
}

} // namespace avf
