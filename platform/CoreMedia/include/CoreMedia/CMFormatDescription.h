#pragma once
// Format descriptions: what the samples of a buffer are. Audio descriptions hold a stream description; video
// descriptions hold the dimensions and codec (a pixel format for raw frames, 'avc1' with its parameter sets for
// H.264). Descriptions are immutable once created; two are equal when their contents are.

#include <CoreMedia/CMBase.h>
#include <CoreVideo/CVPixelBuffer.h>

#include <memory>
#include <string>

using CMMediaType = FourCharCode;
constexpr CMMediaType kCMMediaType_Video = FourCC("vide");
constexpr CMMediaType kCMMediaType_Audio = FourCC("soun");
constexpr CMMediaType kCMMediaType_Muxed = FourCC("muxx");

using CMVideoCodecType = FourCharCode;
constexpr CMVideoCodecType kCMVideoCodecType_H264 = FourCC("avc1");

constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
constexpr OSStatus kCMFormatDescriptionError_AllocationFailed = -12711;
constexpr OSStatus kCMFormatDescriptionError_ValueNotAvailable = -12718;

struct CMVideoDimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

class CMFormatDescription;
using CMFormatDescriptionRef = std::shared_ptr<const CMFormatDescription>;
using CMAudioFormatDescriptionRef = CMFormatDescriptionRef;
using CMVideoFormatDescriptionRef = CMFormatDescriptionRef;

// 0 for a null description.
CMMediaType CMFormatDescriptionGetMediaType(const CMFormatDescriptionRef& desc);
FourCharCode CMFormatDescriptionGetMediaSubType(const CMFormatDescriptionRef& desc);
// By content: media type, subtype and every field. Two nulls are equal; null and a description are not.
Boolean CMFormatDescriptionEqual(const CMFormatDescriptionRef& desc1, const CMFormatDescriptionRef& desc2);
// One line for logs, e.g. "<CMAudioFormatDescription 'soun'/'lpcm' 48000 Hz, 2 ch, flags 0x29, 4 bytes/frame,
// 32 bits>" or "<CMVideoFormatDescription 'vide'/'avc1' 1280x720>".
std::string CMFormatDescriptionCopyDescription(const CMFormatDescriptionRef& desc);

// The subtype is the stream's format ID ('lpcm', 'aac ', ...). Only a null asbd is refused.
OSStatus CMAudioFormatDescriptionCreate(const AudioStreamBasicDescription* asbd,
                                        CMAudioFormatDescriptionRef* formatDescriptionOut);
// Null for a non-audio or null description.
const AudioStreamBasicDescription*
CMAudioFormatDescriptionGetStreamBasicDescription(const CMAudioFormatDescriptionRef& desc);

// A video description of a codec (or a pixel format) and size; dimensions must be positive.
OSStatus CMVideoFormatDescriptionCreate(CMVideoCodecType codecType, std::int32_t width, std::int32_t height,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut);
// The description that matches a pixel buffer: its pixel format as subtype, its size.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(const CVImageBufferRef& imageBuffer,
                                                      CMVideoFormatDescriptionRef* formatDescriptionOut);
// An 'avc1' description holding copies of the parameter sets (SPS first, then PPS) whose samples carry NAL
// units behind big-endian lengths of nalUnitHeaderLength bytes (1, 2 or 4). The dimensions are read from the
// first SPS; an SPS that cannot be parsed is refused.
OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(std::size_t parameterSetCount,
                                                             const std::uint8_t* const* parameterSetPointers,
                                                             const std::size_t* parameterSetSizes,
                                                             int nalUnitHeaderLength,
                                                             CMVideoFormatDescriptionRef* formatDescriptionOut);
// Parameter set `index` of an H.264 description. Every out pointer may be null; count and header length are
// written whenever the description is H.264, so asking for index 0 also learns the count. An index past the
// count, or a description that is not H.264, is kCMFormatDescriptionError_InvalidParameter.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
    const CMFormatDescriptionRef& videoDesc, std::size_t parameterSetIndex, const std::uint8_t** parameterSetPointerOut,
    std::size_t* parameterSetSizeOut, std::size_t* parameterSetCountOut, int* nalUnitHeaderLengthOut);
// {0, 0} for a non-video or null description.
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(const CMVideoFormatDescriptionRef& videoDesc);
inline CMVideoCodecType CMVideoFormatDescriptionGetCodecType(const CMVideoFormatDescriptionRef& videoDesc) {
    return CMFormatDescriptionGetMediaSubType(videoDesc);
}
Boolean CMVideoFormatDescriptionMatchesImageBuffer(const CMVideoFormatDescriptionRef& videoDesc,
                                                   const CVImageBufferRef& imageBuffer);
