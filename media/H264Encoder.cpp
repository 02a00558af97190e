/*
 * Compresses video frames to H.264 through a VideoToolbox session and delivers them in Annex B
 * form. The constructor sets up the session completely or throws. Frames go in through
 * encodeSampleBuffer or encode, and come back through the static callback, which finds the encoder
 * by the pointer given at session creation, converts the sample and calls completion. The return
 * value of encode therefore concerns the submission, not the finished output; flush waits for what
 * is still pending.
 */
#include "media/H264Encoder.h"

#include "media/CMSampleBufferExtension.h"

#include <limits>

namespace {

// Annex B marks the start of each NAL unit with these bytes instead of a length.
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// The session takes 32-bit dimensions; a wider value would be cut to a different size by the cast.
bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

} // namespace

std::string H264Encoder::StartupError::description() const {
    switch (case_) {
    case Case::failedToCreateSession:
        return ns::caseDescription("failedToCreateSession", {std::to_string(status_)});
    case Case::failedToSetProperties:
        return ns::caseDescription("failedToSetProperties", {std::to_string(status_)});
    case Case::failedToPrepareEncoder:
        return ns::caseDescription("failedToPrepareEncoder", {std::to_string(status_)});
    case Case::unknownError:
        break;
    }
    // This case carries no status, so its text has no argument.
    return ns::caseDescription("unknownError");
}

H264Encoder::H264Encoder(const Configuration& configuration, Completion completion)
    : completion(std::move(completion)), keyFrameInterval(configuration.keyFrameInterval) {
    // Enables hardware encoding without requiring it, so a session can still be created where only
    // a software encoder is available.
    VTPropertyDictionary spec{{std::string(kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder), true}};
    if (!fitsInt32(configuration.width) || !fitsInt32(configuration.height)) {
        throw StartupError(StartupError::Case::failedToCreateSession, kVTParameterErr);
    }
    // Key frames are counted in frames: an interval below one has no meaning (and would be divided by).
    if (configuration.keyFrameInterval <= 0) {
        throw StartupError(StartupError::Case::failedToSetProperties, kVTParameterErr);
    }
    // The session keeps a bare pointer to this object and hands it to callback, so the object must
    // stay at this address while the session lives.
    OSStatus status = VTCompressionSessionCreate(
        nullptr, static_cast<std::int32_t>(configuration.width), static_cast<std::int32_t>(configuration.height),
        kCMVideoCodecType_H264, &spec, nullptr, nullptr, &H264Encoder::callback, this, &session);
    if (status != noErr) {
        throw StartupError(StartupError::Case::failedToCreateSession, status);
    }
    if (!session) {
        throw StartupError(StartupError::Case::unknownError);
    }
    // From here a throw leaves the constructor without running the destructor: invalidate by hand.
    auto fail = [this](StartupError::Case c, OSStatus s) {
        VTCompressionSessionInvalidate(session);
        session.reset();
        throw StartupError(c, s);
    };
    VTPropertyDictionary props;
    props.emplace(std::string(kVTCompressionPropertyKey_MaxKeyFrameInterval), configuration.keyFrameInterval);
    // Without reordering there are no B-frames, and frames come out in presentation order.
    props.emplace(std::string(kVTCompressionPropertyKey_AllowFrameReordering), false);
    props.emplace(std::string(kVTCompressionPropertyKey_ProfileLevel), configuration.profileAndLevel);
    // When no bit rate is given the key is left out, and the session's own default applies.
    if (configuration.bitrate) {
        props.emplace(std::string(kVTCompressionPropertyKey_AverageBitRate), *configuration.bitrate);
    }
    if (configuration.expectedFrameRate && *configuration.expectedFrameRate > 0) {
        props.emplace(std::string(kVTCompressionPropertyKey_ExpectedFrameRate), *configuration.expectedFrameRate);
    }
    props.emplace(
        std::string(kVTCompressionPropertyKey_PixelTransferProperties),
        VTPropertyDictionary{{std::string(kVTPixelTransferPropertyKey_ScalingMode), configuration.scalingMode}});
    if (status = VTSessionSetProperties(session, props); status != noErr) {
        fail(StartupError::Case::failedToSetProperties, status);
    }
    // Lets the encoder allocate its resources now, so a failure shows up as a startup error and
    // not at the first frame.
    if (status = VTCompressionSessionPrepareToEncodeFrames(session); status != noErr) {
        fail(StartupError::Case::failedToPrepareEncoder, status);
    }
}

H264Encoder::~H264Encoder() {
    // The session refers to this object unretained: no callback may run once it is gone.
    if (session) {
        VTCompressionSessionInvalidate(session);
    }
}

// A sample without an image buffer is refused before it takes a frame number.
bool H264Encoder::encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, bool forceKeyFrame) {
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    if (!image) {
        return false;
    }
    return encode(image, CMSampleBufferGetPresentationTimeStamp(sampleBuffer), CMSampleBufferGetDuration(sampleBuffer),
                  forceKeyFrame);
}

// Submits one frame. The encoded result arrives through callback, possibly on another thread and
// after this method has returned.
bool H264Encoder::encode(const CVImageBufferRef& imageBuffer, CMTime presentationTimeStamp, CMTime duration,
                         bool forceKeyFrame) {
    if (!session || !imageBuffer) {
        return false;
    }
    // Counts submissions, including those that fail. The first frame is number 0 and so is always
    // forced to be a key frame; with an interval of 300, so are 300 and 600. A key frame forced by
    // the caller does not shift this rhythm.
    const std::uint64_t n = frameNumber++;
    // The interval is positive (creation refuses anything else); the check keeps the division safe regardless.
    const bool periodic = keyFrameInterval > 0 && n % static_cast<std::uint64_t>(keyFrameInterval) == 0;
    VTPropertyDictionary force{{std::string(kVTEncodeFrameOptionKey_ForceKeyFrame), true}};
    VTEncodeInfoFlags flags = 0;
    OSStatus status = VTCompressionSessionEncodeFrame(session, imageBuffer, presentationTimeStamp, duration,
                                                      (periodic || forceKeyFrame) ? &force : nullptr, nullptr, &flags);
    // A failed submission is not a written frame.
    if (status != noErr) {
        return false;
    }
    return flags != kVTEncodeInfo_FrameDropped;
}

void H264Encoder::flush() {
    if (session) {
        // An invalid time means no limit: the call returns once all pending frames have been put
        // out.
        VTCompressionSessionCompleteFrames(session, kCMTimeInvalid);
    }
}

// Translates writer settings into a Configuration. A value that is absent or of the wrong type
// leaves the default in place; ranges are not checked here but in the constructor.
H264Encoder::Configuration H264Encoder::getConfiguration(const avf::SettingsDictionary& settings) {
    Configuration c;
    if (auto* v = avf::settingsValue(settings, avf::AVVideoWidthKey); v && v->integer()) {
        c.width = *v->integer();
    }
    if (auto* v = avf::settingsValue(settings, avf::AVVideoHeightKey); v && v->integer()) {
        c.height = *v->integer();
    }
    // Normal stretches the picture to the target size. Resize-aspect becomes letterbox, which adds
    // bars, and resize-aspect-fill becomes trim, which crops; other strings keep normal.
    c.scalingMode = std::string(kVTScalingMode_Normal);
    if (auto* v = avf::settingsValue(settings, avf::AVVideoScalingModeKey); v && v->string()) {
        if (*v->string() == avf::AVVideoScalingModeResizeAspect) {
            c.scalingMode = std::string(kVTScalingMode_Letterbox);
        } else if (*v->string() == avf::AVVideoScalingModeResizeAspectFill) {
            c.scalingMode = std::string(kVTScalingMode_Trim);
        }
    }
    // Defaults are set before the nested dictionary is read, so they also hold when that
    // dictionary is missing altogether.
    c.bitrate = 1'000'000;
    c.keyFrameInterval = 300;
    c.profileAndLevel = std::string(kVTProfileLevel_H264_Main_AutoLevel);
    const avf::SettingsValue* propsValue = avf::settingsValue(settings, avf::AVVideoCompressionPropertiesKey);
    if (const avf::SettingsDictionary* props = propsValue ? propsValue->dictionary() : nullptr) {
        if (auto* v = avf::settingsValue(*props, avf::AVVideoAverageBitRateKey); v && v->integer()) {
            c.bitrate = *v->integer();
        }
        // Read too, so that a 60 fps recording gets the bit rate asked for and not twice that.
        if (auto* v = avf::settingsValue(*props, avf::AVVideoExpectedSourceFrameRateKey); v && v->integer()) {
            c.expectedFrameRate = *v->integer();
        }
        if (auto* v = avf::settingsValue(*props, avf::AVVideoMaxKeyFrameIntervalKey); v && v->integer()) {
            c.keyFrameInterval = *v->integer();
        }
        // Only the baseline auto level is recognised; any other profile string keeps main.
        if (auto* v = avf::settingsValue(*props, avf::AVVideoProfileLevelKey); v && v->string()) {
            if (*v->string() == avf::AVVideoProfileLevelH264BaselineAutoLevel) {
                c.profileAndLevel = std::string(kVTProfileLevel_H264_Baseline_AutoLevel);
            }
        }
    }
    return c;
}

bool H264Encoder::isKeyFrame(const CMSampleBufferRef& sampleBuffer) {
    // Absent or false means a key frame.
    return !getAttachmentValue(sampleBuffer, kCMSampleAttachmentKey_NotSync).value_or(false);
}

// Appends the parameter sets (SPS and PPS) held in the format description, each behind a start
// code. They are not taken from the frame data, and a decoder needs them before it can start at a
// key frame. On failure out may already hold some sets, which convertToAnnexBFormat discards.
bool H264Encoder::getH264ParametersInAnnexB(const CMSampleBufferRef& sampleBuffer, std::vector<std::uint8_t>& out) {
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
    if (!format) {
        return false;
    }
    std::size_t count = 0;
    // This first call only asks for the number of sets.
    if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr, &count, nullptr) != noErr) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* set = nullptr;
        std::size_t size = 0;
        if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &set, &size, nullptr, nullptr) != noErr) {
            return false;
        }
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), set, set + size);
    }
    return true;
}

// Replaces the 4-byte big-endian length before each NAL unit with a start code of the same size.
// For 14 bytes holding units of 5 and 1 bytes, the offset goes 0, 9, 14, and the output is 14
// bytes again.
bool H264Encoder::encapsulateFrameInAnnexB(const CMSampleBufferRef& sampleBuffer, std::vector<std::uint8_t>& out) {
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sampleBuffer);
    if (!block) {
        return false;
    }
    const std::size_t total = CMBlockBufferGetDataLength(block);
    // Four bytes or fewer have no room for a length and a payload; nothing is appended, and this
    // does not count as a failure.
    if (total <= 4) {
        return true;
    }
    // A buffer made of several pieces is walked through one contiguous copy.
    std::vector<std::uint8_t> copy;
    const std::uint8_t* bytes = nullptr;
    std::size_t lengthAtOffset = 0;
    char* pointer = nullptr;
    if (CMBlockBufferGetDataPointer(block, 0, &lengthAtOffset, nullptr, &pointer) != noErr) {
        return false;
    }
    // lengthAtOffset is how many bytes can be read in one piece from the start; if that covers
    // everything, the block's memory is used directly. The block reference held above keeps that
    // memory alive during the walk.
    if (lengthAtOffset >= total) {
        bytes = reinterpret_cast<const std::uint8_t*>(pointer);
    } else {
        copy.resize(total);
        if (CMBlockBufferCopyDataBytes(block, 0, total, copy.data()) != noErr) {
            return false;
        }
        bytes = copy.data();
    }
    std::size_t offset = 0;
    // Going on only while at least one byte follows the length field keeps all four length bytes
    // in range, and keeps the subtraction in the check below from wrapping.
    while (offset + 4 < total) {
        const std::size_t length = (std::size_t(bytes[offset]) << 24) | (std::size_t(bytes[offset + 1]) << 16) |
                                   (std::size_t(bytes[offset + 2]) << 8) | std::size_t(bytes[offset + 3]);
        // A length that runs past the end is corrupt: stop rather than read beyond the buffer.
        if (length > total - offset - 4) {
            break;
        }
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), bytes + offset + 4, bytes + offset + 4 + length);
        offset += 4 + length;
    }
    return true;
}

// Parameter sets go first so that each key frame can be decoded on its own. Other frames carry
// just their NAL units.
std::optional<std::vector<std::uint8_t>> H264Encoder::convertToAnnexBFormat(const CMSampleBufferRef& sampleBuffer) {
    std::vector<std::uint8_t> out;
    if (isKeyFrame(sampleBuffer) && !getH264ParametersInAnnexB(sampleBuffer, out)) {
        return std::nullopt;
    }
    if (!encapsulateFrameInAnnexB(sampleBuffer, out)) {
        return std::nullopt;
    }
    return out;
}

// Receives each finished frame from the session. Failed frames and those without a sample, such as
// dropped ones, end here without a call to completion.
void H264Encoder::callback(void* refcon, void*, OSStatus status, VTEncodeInfoFlags, const CMSampleBufferRef& sample) {
    if (status != noErr || !sample || refcon == nullptr) {
        return;
    }
    auto* encoder = static_cast<H264Encoder*>(refcon);
    std::optional<std::vector<std::uint8_t>> bytes = convertToAnnexBFormat(sample);
    if (!bytes) {
        return;
    }
    CMTime duration = CMSampleBufferGetDuration(sample);
    // Completion is given a valid duration in any case: a frame that has none counts as 1/30 s.
    if (!CMTIME_IS_VALID(duration)) {
        duration = CMTimeMake(1, 30);
    }
    if (encoder->completion) {
        encoder->completion(std::move(*bytes), isKeyFrame(sample), CMSampleBufferGetPresentationTimeStamp(sample),
                            duration);
    }
}
