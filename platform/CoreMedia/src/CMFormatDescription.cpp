/*
 * Builds media format descriptions for audio and video and answers questions about them. A create
 * function fills a fresh description and hands it to the caller's output as its last step, so a
 * failed call leaves that output as it was; nothing here alters a description afterwards. What the
 * getters can return depends on which creator ran: stream details come from the audio one,
 * dimensions from the video ones, and parameter sets from the H.264 one. Failures armed through
 * cmTestFaults are taken before the arguments are looked at, so an armed failure wins over an
 * invalid argument.
 */
#include "CMInternal.h"

#include <cstdio>

namespace {

// Takes the bytes from the highest down, so 0x61766331 gives 'avc1'. Bytes outside printable ASCII
// become '?', which keeps numeric codes readable in a log: code 32 (0x00000020) gives three
// question marks and a space. Bytes of 0x80 and up fail the test whether char is signed or not.
std::string fourCharText(FourCharCode code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text + "'";
}

} // namespace

// A null handle gives 0 instead of a failure, so callers can compare the result with a media type
// without a null check. CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer relies on this for
// sample buffers that have no format.
CMMediaType CMFormatDescriptionGetMediaType(const CMFormatDescriptionRef& desc) {
    return desc ? desc->mediaType : 0;
}

FourCharCode CMFormatDescriptionGetMediaSubType(const CMFormatDescriptionRef& desc) {
    return desc ? desc->mediaSubType : 0;
}

// Compares by value, so two separately created descriptions with the same content are equal.
Boolean CMFormatDescriptionEqual(const CMFormatDescriptionRef& desc1, const CMFormatDescriptionRef& desc2) {
    if (!desc1 || !desc2) {
        // Two null handles count as equal; a null and a real description do not.
        return !desc1 && !desc2;
    }
    // Stream descriptions are optionals: two empty ones match, an empty and a filled one do not.
    // Parameter sets must agree in number, order and bytes, so the same picture size with a
    // different SPS is a different format.
    return desc1->mediaType == desc2->mediaType && desc1->mediaSubType == desc2->mediaSubType &&
           desc1->streamDescription == desc2->streamDescription && desc1->dimensions.width == desc2->dimensions.width &&
           desc1->dimensions.height == desc2->dimensions.height && desc1->parameterSets == desc2->parameterSets &&
           desc1->nalUnitHeaderLength == desc2->nalUnitHeaderLength;
}

std::string CMFormatDescriptionCopyDescription(const CMFormatDescriptionRef& desc) {
    if (!desc) {
        return "<null format description>";
    }
    // The text is bounded by this buffer; snprintf cuts off anything longer and still terminates
    // it. The strings from fourCharText are temporaries that live until the end of the whole
    // snprintf statement, so their c_str() pointers stay valid during the call.
    char text[256];
    // The presence of a stream description, not the media type, selects the audio text. It has to
    // be tested before the optional is dereferenced.
    if (desc->streamDescription) {
        const AudioStreamBasicDescription& asbd = *desc->streamDescription;
        std::snprintf(text, sizeof text,
                      "<CMAudioFormatDescription %s/%s %g Hz, %u ch, flags 0x%x, %u bytes/frame, %u bits>",
                      fourCharText(desc->mediaType).c_str(), fourCharText(desc->mediaSubType).c_str(), asbd.mSampleRate,
                      asbd.mChannelsPerFrame, asbd.mFormatFlags, asbd.mBytesPerFrame, asbd.mBitsPerChannel);
    } else if (desc->mediaType == kCMMediaType_Video) {
        std::snprintf(text, sizeof text, "<CMVideoFormatDescription %s/%s %dx%d>",
                      fourCharText(desc->mediaType).c_str(), fourCharText(desc->mediaSubType).c_str(),
                      desc->dimensions.width, desc->dimensions.height);
    } else {
        std::snprintf(text, sizeof text, "<CMFormatDescription %s/%s>", fourCharText(desc->mediaType).c_str(),
                      fourCharText(desc->mediaSubType).c_str());
    }
    return text;
}

OSStatus CMAudioFormatDescriptionCreate(const AudioStreamBasicDescription* asbd,
                                        CMAudioFormatDescriptionRef* formatDescriptionOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::AudioFormatDescriptionCreate, status)) {
        return status;
    }
    if (asbd == nullptr || formatDescriptionOut == nullptr) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    // The subtype repeats the format ID of the stream description, so the generic subtype getter
    // and the stream description agree. The whole structure is copied, and the caller's asbd is
    // not needed after the call.
    auto desc = std::make_shared<CMFormatDescription>();
    desc->mediaType = kCMMediaType_Audio;
    desc->mediaSubType = asbd->mFormatID;
    desc->streamDescription = *asbd;
    *formatDescriptionOut = std::move(desc);
    return noErr;
}

// The pointer leads into the description itself and is good only while some handle keeps that
// description alive. Null means there is no description or it carries no stream details, as with
// the video creators.
const AudioStreamBasicDescription*
CMAudioFormatDescriptionGetStreamBasicDescription(const CMAudioFormatDescriptionRef& desc) {
    return desc && desc->streamDescription ? &*desc->streamDescription : nullptr;
}

OSStatus CMVideoFormatDescriptionCreate(CMVideoCodecType codecType, std::int32_t width, std::int32_t height,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::VideoFormatDescriptionCreate, status)) {
        return status;
    }
    // Both sides must be at least 1, so a description made here has no empty picture; 0x1080 is
    // refused as well as -1x1080.
    if (formatDescriptionOut == nullptr || width <= 0 || height <= 0) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    auto desc = std::make_shared<CMFormatDescription>();
    desc->mediaType = kCMMediaType_Video;
    desc->mediaSubType = codecType;
    desc->dimensions = {width, height};
    *formatDescriptionOut = std::move(desc);
    return noErr;
}

// The pixel format of the image becomes the subtype, which is the value
// CMVideoFormatDescriptionMatchesImageBuffer later compares. The output pointer and zero sizes are
// left for CMVideoFormatDescriptionCreate to reject, and a failure armed for that call surfaces
// here too.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(const CVImageBufferRef& imageBuffer,
                                                      CMVideoFormatDescriptionRef* formatDescriptionOut) {
    if (!imageBuffer) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    const std::size_t width = CVPixelBufferGetWidth(imageBuffer);
    const std::size_t height = CVPixelBufferGetHeight(imageBuffer);
    // The range is checked before narrowing to 32 bits. Without it a width of 4294969216 (2^32 +
    // 1920) would turn into 1920 and be accepted.
    if (width > INT32_MAX || height > INT32_MAX) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    return CMVideoFormatDescriptionCreate(CVPixelBufferGetPixelFormatType(imageBuffer), std::int32_t(width),
                                          std::int32_t(height), formatDescriptionOut);
}

OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(std::size_t parameterSetCount,
                                                             const std::uint8_t* const* parameterSetPointers,
                                                             const std::size_t* parameterSetSizes,
                                                             int nalUnitHeaderLength,
                                                             CMVideoFormatDescriptionRef* formatDescriptionOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::VideoFormatDescriptionCreateFromH264ParameterSets, status)) {
        return status;
    }
    // At least two sets are needed, and the NAL length prefix must be 1, 2 or 4 bytes; 3 and 0 are
    // refused. Zero also serves as the field's default, which the parameter set getter reads as
    // "no H.264 sets here".
    if (formatDescriptionOut == nullptr || parameterSetCount < 2 || parameterSetPointers == nullptr ||
        parameterSetSizes == nullptr ||
        (nalUnitHeaderLength != 1 && nalUnitHeaderLength != 2 && nalUnitHeaderLength != 4)) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    auto desc = std::make_shared<CMFormatDescription>();
    desc->mediaType = kCMMediaType_Video;
    desc->mediaSubType = kCMVideoCodecType_H264;
    desc->nalUnitHeaderLength = nalUnitHeaderLength;
    // Each set is copied into the description, so the caller may release its arrays once the call
    // returns. A null or empty set abandons the half-filled description, which the shared pointer
    // then frees.
    for (std::size_t i = 0; i < parameterSetCount; ++i) {
        if (parameterSetPointers[i] == nullptr || parameterSetSizes[i] == 0) {
            return kCMFormatDescriptionError_InvalidParameter;
        }
        desc->parameterSets.emplace_back(parameterSetPointers[i], parameterSetPointers[i] + parameterSetSizes[i]);
    }
    const auto& sps = desc->parameterSets.front();
    // The sequence parameter set must come first, because the dimensions are parsed from it. The
    // low five bits of the header byte are the NAL unit type: 0x67 & 0x1F is 7, an SPS, while 0x68
    // gives 8 and is refused. Reading sps[0] relies on the loop having turned away empty sets.
    if ((sps[0] & 0x1F) != 7 || !cmParseH264Dimensions(sps.data(), sps.size(), desc->dimensions)) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    *formatDescriptionOut = std::move(desc);
    return noErr;
}

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
    const CMFormatDescriptionRef& videoDesc, std::size_t parameterSetIndex, const std::uint8_t** parameterSetPointerOut,
    std::size_t* parameterSetSizeOut, std::size_t* parameterSetCountOut, int* nalUnitHeaderLengthOut) {
    OSStatus status = noErr;
    if (cmTestFaults.take(CMTestCall::VideoFormatDescriptionGetH264ParameterSetAtIndex, status)) {
        return status;
    }
    // The subtype alone is not enough: CMVideoFormatDescriptionCreate can make an H.264
    // description without parameter sets. Its header length remains 0, and that is what excludes
    // it.
    if (!videoDesc || videoDesc->mediaSubType != kCMVideoCodecType_H264 || videoDesc->nalUnitHeaderLength == 0) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    // The count and header length are written before the index is checked. A caller gets both even
    // when the index is out of range and the call returns an error, and each output may be null if
    // it is not wanted.
    if (parameterSetCountOut != nullptr) {
        *parameterSetCountOut = videoDesc->parameterSets.size();
    }
    if (nalUnitHeaderLengthOut != nullptr) {
        *nalUnitHeaderLengthOut = videoDesc->nalUnitHeaderLength;
    }
    if (parameterSetIndex >= videoDesc->parameterSets.size()) {
        return kCMFormatDescriptionError_InvalidParameter;
    }
    // The pointer handed out refers to the description's own bytes, not a copy, so the caller has
    // to hold on to the description while using it.
    const auto& set = videoDesc->parameterSets[parameterSetIndex];
    if (parameterSetPointerOut != nullptr) {
        *parameterSetPointerOut = set.data();
    }
    if (parameterSetSizeOut != nullptr) {
        *parameterSetSizeOut = set.size();
    }
    return noErr;
}

// A null handle or a description of another media type gives value-initialised dimensions, so
// there is no separate error to test for.
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(const CMVideoFormatDescriptionRef& videoDesc) {
    return videoDesc && videoDesc->mediaType == kCMMediaType_Video ? videoDesc->dimensions : CMVideoDimensions{};
}

// Suits descriptions whose subtype is a pixel format, as made from an image buffer. One whose
// subtype is a codec such as H.264 does not match an image of the same size, since the pixel
// format differs. The null checks come first because the later terms dereference the description.
Boolean CMVideoFormatDescriptionMatchesImageBuffer(const CMVideoFormatDescriptionRef& videoDesc,
                                                   const CVImageBufferRef& imageBuffer) {
    return videoDesc && imageBuffer && videoDesc->mediaType == kCMMediaType_Video &&
           videoDesc->mediaSubType == CVPixelBufferGetPixelFormatType(imageBuffer) &&
           std::size_t(videoDesc->dimensions.width) == CVPixelBufferGetWidth(imageBuffer) &&
           std::size_t(videoDesc->dimensions.height) == CVPixelBufferGetHeight(imageBuffer);
}
