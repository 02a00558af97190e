#pragma once
// One track of an asset writer. Video inputs encode the raw frames appended to them to H.264 with the input's
// output settings; the encoded frames go into the writer's file.

#include <AVFoundation/AVMediaFormat.h>
#include <AVFoundation/AVVideoSettings.h>
#include <CoreMedia/CoreMedia.h>
#include <Foundation/Locks.h>

#include <memory>
#include <optional>

namespace avf {

namespace detail {
class AssetWriterCore;
}

class AVAssetWriterInput {
public:
    // Only video inputs with H.264 output settings can be added to a writer (AVAssetWriter::canAdd).
    AVAssetWriterInput(AVMediaType mediaType, std::optional<SettingsDictionary> outputSettings);
    AVAssetWriterInput(const AVAssetWriterInput&) = delete;
    AVAssetWriterInput& operator=(const AVAssetWriterInput&) = delete;

    const AVMediaType& mediaType() const { return mediaType_; }
    const std::optional<SettingsDictionary>& outputSettings() const { return outputSettings_; }

    // Kept for the caller; frames are never dropped or reordered either way.
    bool expectsMediaDataInRealTime() const;
    void setExpectsMediaDataInRealTime(bool expects);

    // True while the writer it belongs to is writing and has not been asked to finish.
    bool isReadyForMoreMediaData() const;

    // Queues one raw frame (a sample buffer holding an image buffer) for encoding, stamped relative to the
    // writer's session start. False when the input is not ready, the buffer has no ready image, its time lies
    // before the session start or does not follow the previous frame's, or the writer has failed (its error says
    // why). Encoding is asynchronous: a later failure shows in the writer's status.
    bool append(const CMSampleBufferRef& sampleBuffer);

private:
    friend class AVAssetWriter;

    const AVMediaType mediaType_;
    const std::optional<SettingsDictionary> outputSettings_;
    mutable ns::Lock mutex_;
    bool expectsMediaDataInRealTime_ OVREL_GUARDED_BY(mutex_) = false;
    std::weak_ptr<detail::AssetWriterCore> writer_ OVREL_GUARDED_BY(mutex_);
};

} // namespace avf
