/*
 * Small helpers that read type, timing and attachments from a sample buffer, plus adjustTime,
 * which builds a shifted copy and leaves the source as it was. The readers report missing
 * information as an empty optional, while adjustTime throws.
 */
#include "media/CMSampleBufferExtension.h"

#include "media/SampleBufferAdjustmentError.h"

#include <variant>
#include <vector>

std::optional<CMMediaType> mediaType(const CMSampleBufferRef& buffer) {
    const CMMediaType type = CMFormatDescriptionGetMediaType(CMSampleBufferGetFormatDescription(buffer));
    if (type == kCMMediaType_Video || type == kCMMediaType_Audio) {
        return type;
    }
    return std::nullopt;
}

bool isVideo(const CMSampleBufferRef& buffer) {
    // An empty optional never equals a value, so other media types give false here and in isAudio.
    return mediaType(buffer) == kCMMediaType_Video;
}

bool isAudio(const CMSampleBufferRef& buffer) {
    return mediaType(buffer) == kCMMediaType_Audio;
}

CMTime presentation(const CMSampleBufferRef& buffer) {
    return CMSampleBufferGetPresentationTimeStamp(buffer);
}

CMTime timeDuration(const CMSampleBufferRef& buffer) {
    return CMSampleBufferGetDuration(buffer);
}

CMTime endTime(const CMSampleBufferRef& buffer) {
    return CMTimeAdd(presentation(buffer), timeDuration(buffer));
}

bool ready(const CMSampleBufferRef& buffer) {
    return CMSampleBufferDataIsReady(buffer);
}

std::optional<bool> getAttachmentValue(const CMSampleBufferRef& buffer, std::string_view key) {
    const CMSampleAttachmentsArray* attachments = CMSampleBufferGetSampleAttachmentsArray(buffer, false);
    if (attachments == nullptr || attachments->empty()) {
        return std::nullopt;
    }
    // Only the first sample is looked at, even when the buffer holds several.
    const CMSampleAttachmentDictionary& first = attachments->front();
    const auto entry = first.find(key);
    if (entry == first.end()) {
        return std::nullopt;
    }
    if (const bool* value = std::get_if<bool>(&entry->second)) {
        return *value;
    }
    return std::nullopt;
}

CMSampleBufferRef adjustTime(const CMSampleBufferRef& buffer, const CMTime& offset) {
    // Timing that cannot be read would be copied as missing or invalid times: no copy rather than a wrong one.
    // A buffer without timing is copied without timing.
    CMItemCount count = 0;
    // With no room for entries this call just reports how many there are. Without timing the count
    // stays 0, and the loop below has nothing to shift.
    const OSStatus counted = CMSampleBufferGetSampleTimingInfoArray(buffer, 0, nullptr, &count);
    if (counted != noErr && counted != kCMSampleBufferError_BufferHasNoSampleTimingInfo) {
        throw SampleBufferAdjustmentError();
    }
    std::vector<CMSampleTimingInfo> timing(static_cast<std::size_t>(count));
    if (count > 0 && CMSampleBufferGetSampleTimingInfoArray(buffer, count, timing.data(), &count) != noErr) {
        throw SampleBufferAdjustmentError();
    }
    // Both times move by the same offset, which keeps their distance: with offset 3 s,
    // presentation 10 s and decode 9 s become 7 s and 6 s.
    for (CMSampleTimingInfo& entry : timing) {
        entry.presentationTimeStamp = CMTimeSubtract(entry.presentationTimeStamp, offset);
        entry.decodeTimeStamp = CMTimeSubtract(entry.decodeTimeStamp, offset);
    }
    CMSampleBufferRef copy;
    if (CMSampleBufferCreateCopyWithNewTiming(buffer, count, timing.data(), &copy) != noErr || !copy) {
        throw SampleBufferAdjustmentError();
    }
    return copy;
}
