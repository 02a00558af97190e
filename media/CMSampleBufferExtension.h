#pragma once
// Read-only views of a captured sample buffer, and its re-timed copy.

#include <CoreMedia/CoreMedia.h>

#include <optional>
#include <string_view>

// kCMMediaType_Video or kCMMediaType_Audio from the format description; none for other media types and for a
// buffer without format description.
std::optional<CMMediaType> mediaType(const CMSampleBufferRef& buffer);
bool isVideo(const CMSampleBufferRef& buffer);
bool isAudio(const CMSampleBufferRef& buffer);
CMTime presentation(const CMSampleBufferRef& buffer);
CMTime timeDuration(const CMSampleBufferRef& buffer);
// presentation + timeDuration.
CMTime endTime(const CMSampleBufferRef& buffer);
bool ready(const CMSampleBufferRef& buffer);

// The Boolean under `key` in the first sample's attachments; none when there is no attachments array (asking
// does not create one), it is empty, the key is absent or the value is not a Boolean.
std::optional<bool> getAttachmentValue(const CMSampleBufferRef& buffer, std::string_view key);

// A copy whose presentation and decode times are all moved earlier by offset (an invalid time stays invalid);
// durations, data and attachments are kept. Throws SampleBufferAdjustmentError when no copy can be made.
CMSampleBufferRef adjustTime(const CMSampleBufferRef& buffer, const CMTime& offset);
