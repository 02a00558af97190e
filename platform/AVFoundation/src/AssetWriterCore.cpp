// MP4 writing over libavformat's mp4 muxer, with the frames encoded by a compression session.

#include "AssetWriterCore.h"

#include <AVFoundation/AVAssetWriterTesting.h>
#include <AVFoundation/AVError.h>
#include <Foundation/DispatchQueue.h>
#include <Foundation/FaultInjection.h>
#include <Foundation/NSError.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace avf::detail {

namespace {

// Media time of the file: fine enough for any frame rate in use, and the usual one for video.
constexpr AVRational kTimeBase{1, 90000};
// Inclusive limit for width and height: 16384 is accepted and 16385 refused. It also keeps
// validated sizes well inside the 32-bit integers that startWriting narrows them to.
constexpr std::int64_t kMaxDimension = 16384;

// The calls that fail next (AVAssetWriterTesting.h); a failing call carries nothing but its failure.
constinit ns::FaultInjection<AVAssetWriterTestCall, bool> gFaults;
// While set, isReadyForMoreMediaData answers false, and since appendVideo asks it first, frames
// are refused too without the writer failing.
std::atomic<bool> gInputsNotReady{false};

ns::ErrorPtr writerError(const std::string& text) {
    return std::make_shared<AVError>(AVErrorUnknown, ns::UserInfo{{ns::NSLocalizedDescriptionKey, text}});
}

// libavformat reports failed system calls as negated errno values; those become POSIX errors.
ns::ErrorPtr muxerError(int ret, const std::string& what, const std::string& path) {
    // A return of -2 becomes 2, which is ENOENT, and takes the POSIX branch. The library's own
    // codes are built from four characters and negate to values far above 4096, so they get the
    // text branch. The POSIX branch ignores the text in what, which is why the out-of-memory
    // callers can pass an empty one.
    const int e = AVUNERROR(ret);
    if (e > 0 && e < 4096) {
        return std::make_shared<ns::NSError>(ns::NSError::posix(e, path));
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(ret, text, sizeof text);
    return writerError(what + ": " + text);
}

ns::ErrorPtr encoderError(OSStatus status) {
    return writerError("The video encoder failed (status " + std::to_string(status) + ").");
}

// A nested dictionary has no direct property form here and yields nullopt, which sessionProperties
// takes as a reason to skip the key.
std::optional<VTPropertyValue> toProperty(const SettingsValue& v) {
    return std::visit(
        [](const auto& x) -> std::optional<VTPropertyValue> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, SettingsDictionary>) {
                return std::nullopt;
            } else {
                return VTPropertyValue(x);
            }
        },
        v.value);
}

// Works as an allow list: one unknown key or one bad value refuses the whole dictionary. An empty
// dictionary passes, and so does a bit rate or key frame interval of 0.
bool validCompressionProperties(const SettingsDictionary& props) {
    for (const auto& [key, value] : props) {
        if (key == AVVideoAverageBitRateKey || key == AVVideoMaxKeyFrameIntervalKey) {
            if (!value.integer() || *value.integer() < 0) {
                return false;
            }
        } else if (key == AVVideoExpectedSourceFrameRateKey) {
            // The frame rate may be stored as an integer or as a double, so both 30 and 29.97
            // pass; zero, negative values and other types do not.
            const auto* i = std::get_if<std::int64_t>(&value.value);
            const auto* d = std::get_if<double>(&value.value);
            if (!(i != nullptr ? *i > 0 : d != nullptr && *d > 0)) {
                return false;
            }
        } else if (key == AVVideoProfileLevelKey) {
            const std::string* p = value.string();
            if (p == nullptr ||
                (*p != AVVideoProfileLevelH264BaselineAutoLevel && *p != AVVideoProfileLevelH264MainAutoLevel &&
                 *p != AVVideoProfileLevelH264HighAutoLevel)) {
                return false;
            }
        } else if (key == AVVideoAllowFrameReorderingKey) {
            if (!std::holds_alternative<bool>(value.value)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

std::string_view scalingModeFor(const SettingsDictionary& settings) {
    const SettingsValue* v = settingsValue(settings, AVVideoScalingModeKey);
    const std::string* mode = v != nullptr ? v->string() : nullptr;
    if (mode != nullptr && *mode == AVVideoScalingModeResize) {
        return kVTScalingMode_Normal;
    }
    if (mode != nullptr && *mode == AVVideoScalingModeResizeAspectFill) {
        return kVTScalingMode_Trim;
    }
    // Fit, ResizeAspect and no key keep the picture's aspect ratio.
    return kVTScalingMode_Letterbox;
}

// The session's properties for validated settings. Frames are never reordered, so decode order is
// presentation order.
VTPropertyDictionary sessionProperties(const SettingsDictionary& settings) {
    VTPropertyDictionary props;
    // muxEncodedFrame writes one timestamp as both decode and presentation time, which is only
    // right while the encoder keeps frames in order. The reordering key is therefore not among
    // those copied below, whatever the settings say.
    props.emplace(std::string(kVTCompressionPropertyKey_AllowFrameReordering), false);
    props.emplace(std::string(kVTCompressionPropertyKey_RealTime), true);
    props.emplace(std::string(kVTCompressionPropertyKey_PixelTransferProperties),
                  VTPropertyDictionary{
                      {std::string(kVTPixelTransferPropertyKey_ScalingMode), std::string(scalingModeFor(settings))}});
    const SettingsValue* c = settingsValue(settings, AVVideoCompressionPropertiesKey);
    if (const SettingsDictionary* compression = c != nullptr ? c->dictionary() : nullptr) {
        const std::pair<std::string_view, std::string_view> keys[] = {
            {AVVideoAverageBitRateKey, kVTCompressionPropertyKey_AverageBitRate},
            {AVVideoExpectedSourceFrameRateKey, kVTCompressionPropertyKey_ExpectedFrameRate},
            {AVVideoMaxKeyFrameIntervalKey, kVTCompressionPropertyKey_MaxKeyFrameInterval},
            {AVVideoProfileLevelKey, kVTCompressionPropertyKey_ProfileLevel},
        };
        for (const auto& [from, to] : keys) {
            if (const SettingsValue* v = settingsValue(*compression, from)) {
                if (auto p = toProperty(*v)) {
                    props.insert_or_assign(std::string(to), *p);
                }
            }
        }
    }
    return props;
}

// Gives 0 both for a missing key and for a value that is not an integer, so a caller cannot tell
// these from a stored 0.
std::int64_t integerSetting(const SettingsDictionary& settings, std::string_view key) {
    const SettingsValue* v = settingsValue(settings, key);
    return v != nullptr && v->integer() ? *v->integer() : 0;
}

// Ticks of kTimeBase, rounded to the nearest.
std::optional<std::int64_t> ticks(CMTime t) {
    // Invalid, indefinite and infinite times have no tick count. For numeric ones, a frame time of
    // 1/30 s gives 3000 ticks and 1001/30000 s gives 3003.
    if (!CMTIME_IS_NUMERIC(t)) {
        return std::nullopt;
    }
    return CMTimeConvertScale(t, kTimeBase.den, kCMTimeRoundingMethod_RoundHalfAwayFromZero).value;
}

// The avcC record of ISO/IEC 14496-15 for one SPS and one PPS, samples with 4-byte lengths.
std::vector<std::uint8_t> avcConfiguration(const std::uint8_t* sps, std::size_t spsSize, const std::uint8_t* pps,
                                           std::size_t ppsSize) {
    // Bytes 1 to 3 of the SPS follow its one-byte NAL header and hold profile, compatibility flags
    // and level. 0xFC | 3 stores the length size minus one, and 0xE0 | 1 the count of one SPS. The
    // caller must pass an SPS of at least 4 bytes.
    std::vector<std::uint8_t> out{1, sps[1], sps[2], sps[3], 0xFC | 3, 0xE0 | 1};
    // Sizes are stored as 16 bits, high byte first: 300 becomes 1 and 44. A 20-byte SPS with a
    // 4-byte PPS makes a record of 35 bytes.
    out.push_back(std::uint8_t(spsSize >> 8));
    out.push_back(std::uint8_t(spsSize));
    out.insert(out.end(), sps, sps + spsSize);
    out.push_back(1);
    out.push_back(std::uint8_t(ppsSize >> 8));
    out.push_back(std::uint8_t(ppsSize));
    out.insert(out.end(), pps, pps + ppsSize);
    return out;
}

bool isKeyFrame(const CMSampleBufferRef& sample) {
    // Passing false asks for existing attachments without creating them. A sample counts as a key
    // frame unless it carries NotSync as a boolean true, so missing attachments mean a sync
    // sample.
    CMSampleAttachmentsArray* attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
    if (attachments == nullptr || attachments->empty()) {
        return true;
    }
    auto it = attachments->front().find(kCMSampleAttachmentKey_NotSync);
    return it == attachments->front().end() || !std::holds_alternative<bool>(it->second) || !std::get<bool>(it->second);
}

} // namespace

// Codec, width and height must all be present, while compression properties and scaling mode are
// optional. Any other key refuses the settings instead of being ignored.
bool canEncodeVideoSettings(const SettingsDictionary& settings) {
    bool hasCodec = false;
    bool hasWidth = false;
    bool hasHeight = false;
    for (const auto& [key, value] : settings) {
        if (key == AVVideoCodecKey) {
            hasCodec = value.string() != nullptr && *value.string() == AVVideoCodecTypeH264;
            if (!hasCodec) {
                return false;
            }
        } else if (key == AVVideoWidthKey || key == AVVideoHeightKey) {
            auto i = value.integer();
            if (!i || *i <= 0 || *i > kMaxDimension) {
                return false;
            }
            (key == AVVideoWidthKey ? hasWidth : hasHeight) = true;
        } else if (key == AVVideoCompressionPropertiesKey) {
            if (value.dictionary() == nullptr || !validCompressionProperties(*value.dictionary())) {
                return false;
            }
        } else if (key == AVVideoScalingModeKey) {
            const std::string* m = value.string();
            if (m == nullptr || (*m != AVVideoScalingModeFit && *m != AVVideoScalingModeResize &&
                                 *m != AVVideoScalingModeResizeAspect && *m != AVVideoScalingModeResizeAspectFill)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return hasCodec && hasWidth && hasHeight;
}

// Uses up one planned failure for this call, if there is one. Callers therefore ask only after
// their own checks, so that a call refused anyway does not consume the fault.
bool takeTestFault(int call) {
    return gFaults.take(AVAssetWriterTestCall(call)).has_value();
}

bool testInputsNotReady() {
    return gInputsNotReady.load();
}

AssetWriterCore::~AssetWriterCore() {
    // The encoder holds a plain pointer to this object as its callback argument, so the session is
    // invalidated before the file and the members go away.
    if (session_) {
        VTCompressionSessionInvalidate(session_);
    }
    ns::LockGuard mux(muxMutex_);
    closeFileLocked();
}

void AssetWriterCore::setOptimizeForNetworkUse(bool optimize) {
    ns::LockGuard lock(configMutex_);
    optimizeForNetworkUse_ = optimize;
}

bool AssetWriterCore::optimizeForNetworkUse() const {
    ns::LockGuard lock(configMutex_);
    return optimizeForNetworkUse_;
}

void AssetWriterCore::setVideoSettings(const SettingsDictionary& settings) {
    ns::LockGuard lock(configMutex_);
    videoSettings_ = settings;
}

bool AssetWriterCore::hasVideoInput() const {
    ns::LockGuard lock(configMutex_);
    return videoSettings_.has_value();
}

AVAssetWriterStatus AssetWriterCore::status() const {
    ns::LockGuard lock(stateMutex_);
    return status_;
}

ns::ErrorPtr AssetWriterCore::error() const {
    ns::LockGuard lock(stateMutex_);
    return error_;
}

bool AssetWriterCore::isWriting() const {
    return status() == AVAssetWriterStatus::writing;
}

// The first failure wins: once the writer has failed, completed or been cancelled, later errors
// are dropped. It takes stateMutex_ itself, so its callers must not be holding that lock.
void AssetWriterCore::fail(ns::ErrorPtr error) {
    ns::LockGuard lock(stateMutex_);
    if (status_ == AVAssetWriterStatus::unknown || status_ == AVAssetWriterStatus::writing) {
        status_ = AVAssetWriterStatus::failed;
        error_ = std::move(error);
    }
}

bool AssetWriterCore::startWriting() {
    static std::once_flag quiet;
    // The muxer's progress notes ("Starting second pass ...") are not ours to print.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });

    // Held for the whole start, so appends, finishes and cancels wait until it has succeeded or
    // failed. Where locks nest, appendMutex_ comes first, then muxMutex_, then stateMutex_ or
    // configMutex_; taking them in another order risks a deadlock.
    ns::LockGuard append(appendMutex_);
    if (status() != AVAssetWriterStatus::unknown) {
        return false;
    }
    std::optional<SettingsDictionary> settings;
    {
        ns::LockGuard lock(configMutex_);
        settings = videoSettings_;
    }
    if (takeTestFault(int(AVAssetWriterTestCall::startWriting))) {
        fail(writerError("The asset writer could not start (test fault)."));
        return false;
    }
    if (!settings) {
        fail(writerError("The asset writer has no input."));
        return false;
    }
    const std::int64_t width = integerSetting(*settings, AVVideoWidthKey);
    const std::int64_t height = integerSetting(*settings, AVVideoHeightKey);

    // Kept local until the output file is open. session_ stays null after a failed start, and each
    // failure path below invalidates this one itself.
    VTCompressionSessionRef session;
    OSStatus s = VTCompressionSessionCreate(nullptr, std::int32_t(width), std::int32_t(height), kCMVideoCodecType_H264,
                                            nullptr, nullptr, nullptr, &AssetWriterCore::encoderOutput, this, &session);
    if (s == noErr) {
        s = VTSessionSetProperties(session, sessionProperties(*settings));
    }
    if (s == noErr) {
        // Opens the encoder now, so that a refused configuration fails the start rather than the first frame.
        s = VTCompressionSessionPrepareToEncodeFrames(session);
    }
    if (s != noErr) {
        if (session) {
            VTCompressionSessionInvalidate(session);
        }
        fail(encoderError(s));
        return false;
    }

    const std::string path = url_.path();
    // The "file:" prefix keeps a ':' in the path from being read as a protocol name.
    const std::string target = "file:" + path;
    ns::LockGuard mux(muxMutex_);
    // Each following step runs only while ret is not negative, so one cleanup branch serves a
    // failed allocation, a failed stream and a failed open.
    int ret = avformat_alloc_output_context2(&format_, nullptr, "mp4", target.c_str());
    if (ret >= 0 && (stream_ = avformat_new_stream(format_, nullptr)) == nullptr) {
        ret = AVERROR(ENOMEM);
    }
    if (ret >= 0) {
        stream_->time_base = kTimeBase;
        stream_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        stream_->codecpar->codec_id = AV_CODEC_ID_H264;
        // These are the requested dimensions; writeHeaderLocked replaces them if the encoder's
        // format description reports its own.
        stream_->codecpar->width = int(width);
        stream_->codecpar->height = int(height);
        // Opening for writing replaces a file of that name.
        ret = avio_open(&format_->pb, target.c_str(), AVIO_FLAG_WRITE);
    }
    if (ret < 0) {
        closeFileLocked();
        VTCompressionSessionInvalidate(session);
        fail(muxerError(ret, "The output file could not be opened", path));
        return false;
    }
    // Set only after the open succeeded, because cancelWriting deletes the file on the strength of
    // this flag.
    createdFile_ = true;
    session_ = session;
    ns::LockGuard lock(stateMutex_);
    // Set last, so that anyone who sees the writing status finds the muxer and its stream already
    // in place.
    status_ = AVAssetWriterStatus::writing;
    return true;
}

void AssetWriterCore::startSession(CMTime atSourceTime) {
    ns::LockGuard lock(stateMutex_);
    // Only the first numeric time given while writing counts. A second call cannot move the zero
    // point under frames that were already timed against it.
    if (status_ == AVAssetWriterStatus::writing && !sessionStart_ && CMTIME_IS_NUMERIC(atSourceTime)) {
        sessionStart_ = atSourceTime;
    }
}

bool AssetWriterCore::isReadyForMoreMediaData() const {
    if (testInputsNotReady()) {
        return false;
    }
    ns::LockGuard lock(stateMutex_);
    return status_ == AVAssetWriterStatus::writing && !finishCalled_;
}

bool AssetWriterCore::appendVideo(const CMSampleBufferRef& sampleBuffer) {
    // Held from the time check to the update of lastAppendedTicks_, so two threads cannot both
    // pass the check with the same time, and frames reach the encoder in the order they were
    // accepted.
    ns::LockGuard append(appendMutex_);
    if (!isReadyForMoreMediaData() || !session_ || !sampleBuffer || !CMSampleBufferDataIsReady(sampleBuffer)) {
        return false;
    }
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    std::optional<CMTime> start;
    {
        ns::LockGuard lock(stateMutex_);
        start = sessionStart_;
    }
    if (!image || !start) {
        return false;
    }
    // The file's clock only moves forward: a frame before the session start or not after the previous frame
    // (once rounded to the file's time base) has no place in it.
    std::optional<std::int64_t> t = ticks(pts - *start);
    // With a start at 10 s, a frame at 10.5 s is tick 45000. Frames at 0 and 5 microseconds after
    // the start both round to tick 0, so the second is refused; the refusal does not fail the
    // writer.
    if (!t || *t < 0 || *t <= lastAppendedTicks_) {
        return false;
    }
    if (takeTestFault(int(AVAssetWriterTestCall::append))) {
        fail(encoderError(kVTVideoEncoderMalfunctionErr));
        return false;
    }
    VTEncodeInfoFlags flags = 0;
    // The encoder gets the source's own time, not the ticks computed above; muxEncodedFrame
    // subtracts the session start later.
    OSStatus s = VTCompressionSessionEncodeFrame(session_, image, pts, CMSampleBufferGetDuration(sampleBuffer), nullptr,
                                                 nullptr, &flags);
    if (s != noErr) {
        fail(encoderError(s));
        return false;
    }
    // Updated only after the encoder took the frame, so a refused frame does not block its time
    // slot.
    lastAppendedTicks_ = *t;
    return true;
}

void AssetWriterCore::encoderOutput(void* refcon, void*, OSStatus status, VTEncodeInfoFlags infoFlags,
                                    const CMSampleBufferRef& sampleBuffer) {
    // refcon is the this pointer that startWriting handed to the session. Encoder errors fail the
    // writer, while a frame the encoder dropped is simply left out of the file. Nothing here takes
    // appendMutex_, which appendVideo may be holding at the time.
    auto* self = static_cast<AssetWriterCore*>(refcon);
    if (status != noErr) {
        self->fail(encoderError(status));
        return;
    }
    if (!sampleBuffer || (infoFlags & kVTEncodeInfo_FrameDropped) != 0) {
        return;
    }
    self->muxEncodedFrame(sampleBuffer);
}

// Called with muxMutex_ held, and put off until the first encoded frame, since the parameter sets
// are known only then. finishNow passes a null format when no frame arrived; the codec data is
// then skipped.
bool AssetWriterCore::writeHeaderLocked(const CMFormatDescriptionRef& format) {
    const std::uint8_t* sets[2] = {nullptr, nullptr};
    std::size_t sizes[2] = {0, 0};
    std::size_t count = 0;
    if (format) {
        // Index 0 is taken as the SPS and index 1 as the PPS; the header cannot be built without
        // both.
        for (std::size_t i = 0; i < 2; ++i) {
            if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &sets[i], &sizes[i], &count, nullptr) !=
                noErr) {
                fail(writerError("The encoded video has no parameter sets."));
                return false;
            }
        }
        // avcConfiguration reads the SPS up to its fourth byte, so a shorter one must be stopped
        // here.
        if (sizes[0] < 4) {
            fail(writerError("The encoded video has no parameter sets."));
            return false;
        }
        std::vector<std::uint8_t> avcc = avcConfiguration(sets[0], sizes[0], sets[1], sizes[1]);
        // libavformat wants zeroed padding behind the extradata and frees the buffer with the
        // context, so it must come from the av_malloc family. The padding is not counted in
        // extradata_size.
        auto* extradata = static_cast<std::uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (extradata == nullptr) {
            fail(muxerError(AVERROR(ENOMEM), "", url_.path()));
            return false;
        }
        std::memcpy(extradata, avcc.data(), avcc.size());
        av_freep(&stream_->codecpar->extradata);
        stream_->codecpar->extradata = extradata;
        stream_->codecpar->extradata_size = int(avcc.size());
        const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(format);
        if (dims.width > 0 && dims.height > 0) {
            stream_->codecpar->width = dims.width;
            stream_->codecpar->height = dims.height;
        }
    }
    AVDictionary* options = nullptr;
    // Read once, when the header is written; changing the setting after the first encoded frame
    // has no effect on this file. With faststart the muxer moves the index ahead of the media data
    // when the trailer is written.
    if (optimizeForNetworkUse()) {
        av_dict_set(&options, "movflags", "+faststart", 0);
    }
    const int ret = avformat_write_header(format_, &options);
    // The muxer leaves options it did not use in the dictionary, so it is freed on success and on
    // failure alike.
    av_dict_free(&options);
    if (ret < 0) {
        fail(muxerError(ret, "The movie header could not be written", url_.path()));
        return false;
    }
    headerWritten_ = true;
    return true;
}

void AssetWriterCore::muxEncodedFrame(const CMSampleBufferRef& sample) {
    ns::LockGuard mux(muxMutex_);
    // Frames can still leave the encoder after a failure, a cancel or a completion at the size
    // limit. They are dropped here, before the closed muxer could be touched.
    if (!format_ || !isWriting()) {
        return;
    }
    if (!headerWritten_ && !writeHeaderLocked(CMSampleBufferGetFormatDescription(sample))) {
        return;
    }
    std::optional<CMTime> start;
    {
        ns::LockGuard lock(stateMutex_);
        start = sessionStart_;
    }
    // Times in the file count from the session start: a sample at 12 s with a start at 10 s lands
    // on tick 180000.
    std::optional<std::int64_t> pts =
        start ? ticks(CMSampleBufferGetPresentationTimeStamp(sample) - *start) : std::nullopt;
    if (!pts) {
        return;
    }
    CMBlockBufferRef data = CMSampleBufferGetDataBuffer(sample);
    const std::size_t size = data ? CMBlockBufferGetDataLength(data) : 0;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, int(size)) < 0 ||
        CMBlockBufferCopyDataBytes(data, 0, size, packet->data) != noErr) {
        av_packet_free(&packet);
        fail(muxerError(AVERROR(ENOMEM), "", url_.path()));
        return;
    }
    // Without reordering, decode order is presentation order.
    packet->pts = packet->dts = av_rescale_q(*pts, kTimeBase, stream_->time_base);
    // Without a positive numeric duration the packet keeps its default of 0, meaning unknown. The
    // rescaling is needed because avformat_write_header may choose another time base for the
    // stream.
    if (std::optional<std::int64_t> d = ticks(CMSampleBufferGetDuration(sample)); d && *d > 0) {
        packet->duration = av_rescale_q(*d, kTimeBase, stream_->time_base);
    }
    packet->stream_index = stream_->index;
    if (isKeyFrame(sample)) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    // Asked before the write, so that a frame is either stored whole or not begun. A true result
    // means the writer has already failed or completed, and the packet only needs freeing.
    if (completeIfFrameWouldNotFitLocked(size)) {
        av_packet_free(&packet);
        return;
    }
    // av_write_frame does not take over the packet, so it is freed whether or not the write
    // succeeded. With a single stream no interleaving is needed.
    const int ret = av_write_frame(format_, packet);
    av_packet_free(&packet);
    if (ret < 0) {
        fail(muxerError(ret, "A video frame could not be written", url_.path()));
    } else {
        ++framesWritten_;
    }
}

// Returns true when the frame must not be written because it would push the file past the
// process's file size limit. Without such a limit, or if it cannot be read, every frame is let
// through.
bool AssetWriterCore::completeIfFrameWouldNotFitLocked(std::size_t bytes) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return false;
    }
    // The movie header: a few fixed boxes and the parameter sets, then at most 32 bytes of tables per frame
    // (size, chunk offset and chunk entry, time, sync).
    const std::int64_t header = 4096 + stream_->codecpar->extradata_size + 32 * (framesWritten_ + 1);
    // With 99 frames written and 40 bytes of extradata the header estimate is 4096 + 40 + 3200 =
    // 7336. A 10000-byte frame at offset 1000000 then ends at 1010064, so a limit of 1017400 just
    // admits it and 1017399 does not.
    const std::int64_t end = avio_tell(format_->pb) + std::int64_t(bytes) + 64;
    if (end + header <= std::int64_t(limit.rlim_cur)) {
        return false;
    }
    const ns::ErrorPtr tooLarge = std::make_shared<ns::NSError>(ns::NSError::posix(EFBIG, url_.path()));
    // With no frame stored there is nothing to keep, so the writer fails. Otherwise it ends as
    // completed, yet error() still returns the EFBIG error as the reason it stopped early.
    if (framesWritten_ == 0) {
        fail(tooLarge);
        return true;
    }
    // The frames that fit stay playable: the file is completed with them and takes no more.
    writeTrailerLocked();
    completeLocked(tooLarge);
    return true;
}

void AssetWriterCore::writeTrailerLocked() {
    // A failure here moves the status to failed, and completeLocked then leaves it so, although it
    // is still called to close the file.
    if (const int ret = av_write_trailer(format_); ret < 0) {
        fail(muxerError(ret, "The movie header could not be written", url_.path()));
    }
}

void AssetWriterCore::completeLocked(ns::ErrorPtr reason) {
    // The close comes before the status change because it can fail itself; fail() then changes the
    // status first, and the check below keeps the file from being reported as completed. It must
    // also run before stateMutex_ is taken, as fail() needs that lock.
    closeFileLocked();
    ns::LockGuard lock(stateMutex_);
    if (status_ == AVAssetWriterStatus::writing) {
        status_ = AVAssetWriterStatus::completed;
        error_ = std::move(reason);
    }
}

// Can be called again after a close, since format_ is null by then. The caller holds muxMutex_.
void AssetWriterCore::closeFileLocked() {
    if (format_ == nullptr) {
        return;
    }
    if (format_->pb != nullptr) {
        // Closing flushes buffered bytes, so an error such as a full disk may show up only now. pb
        // is null when the open failed, hence the check above.
        const int ret = avio_closep(&format_->pb);
        if (ret < 0) {
            fail(muxerError(ret, "The output file could not be closed", url_.path()));
        }
    }
    avformat_free_context(format_);
    format_ = nullptr;
    // The stream belonged to the context just freed, so the pointer must not outlive it.
    stream_ = nullptr;
}

void AssetWriterCore::finishWriting(std::function<void()> completionHandler) {
    bool first;
    {
        // Waits for an append in progress, so its frame is with the encoder before the flag is
        // set; later appends are refused by isReadyForMoreMediaData.
        ns::LockGuard append(appendMutex_);
        ns::LockGuard lock(stateMutex_);
        first = !finishCalled_;
        finishCalled_ = true;
    }
    // The captured shared pointer keeps the writer alive until the handler has run, so the object
    // must be owned by a shared_ptr. Only the first call does the finishing work; repeated calls
    // just have their handlers run.
    dispatch::DispatchQueue::global()->async(
        [self = shared_from_this(), first, handler = std::move(completionHandler)] {
            if (first) {
                self->finishNow();
            }
            if (handler) {
                handler();
            }
        });
}

// Drains the encoder first and takes muxMutex_ only afterwards. encoderOutput needs that lock to
// write the pending frames, so holding it while waiting for them could deadlock.
void AssetWriterCore::finishNow() {
    VTCompressionSessionRef session;
    {
        ns::LockGuard append(appendMutex_);
        session = session_;
    }
    if (session) {
        // Every frame appended before the finish is encoded and muxed by the time this returns.
        if (isWriting()) {
            VTCompressionSessionCompleteFrames(session, kCMTimeInvalid);
        }
        VTCompressionSessionInvalidate(session);
    }
    ns::LockGuard mux(muxMutex_);
    // False after a failure, a cancel or a completion at the size limit; the trailer is then not
    // written a second time.
    if (format_ != nullptr && isWriting()) {
        if (takeTestFault(int(AVAssetWriterTestCall::finishWriting))) {
            fail(writerError("The file could not be completed (test fault)."));
        } else if (headerWritten_ || writeHeaderLocked(nullptr)) {
            // Without a single frame the track is left out and the file holds an empty movie.
            writeTrailerLocked();
        }
    }
    // Runs in all cases so that the file gets closed. A status other than writing is kept, along
    // with its error.
    completeLocked(nullptr);
}

void AssetWriterCore::cancelWriting() {
    ns::LockGuard append(appendMutex_);
    {
        ns::LockGuard lock(stateMutex_);
        // Once a finish was requested the cancel does nothing, even if the finishing work has not
        // begun. Ended writers are left alone as well, so a completed file is never deleted here.
        if (finishCalled_ || (status_ != AVAssetWriterStatus::unknown && status_ != AVAssetWriterStatus::writing)) {
            return;
        }
        // Set before the encoder is shut down, so frames it still hands over are dropped by
        // muxEncodedFrame instead of being written.
        status_ = AVAssetWriterStatus::cancelled;
    }
    if (session_) {
        VTCompressionSessionInvalidate(session_);
    }
    // Taken only after the invalidation, since a callback still running may need this lock to end.
    ns::LockGuard mux(muxMutex_);
    closeFileLocked();
    if (createdFile_) {
        // Only a regular file this writer created; never whatever else the path may name.
        std::error_code ec;
        const std::filesystem::path path(url_.path());
        // symlink_status looks at the link itself, so a symbolic link is not a regular file and
        // stays in place. Errors go to ec instead of throwing; a file that cannot be removed is
        // left without a report.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
            std::filesystem::remove(path, ec);
        }
    }
}

} // namespace avf::detail

namespace avf {

void AVAssetWriterTestFailNextCalls(AVAssetWriterTestCall call, int count) {
    // The true is only a placeholder payload, since takeTestFault checks no more than whether a
    // fault was present.
    detail::gFaults.failNextCalls(call, true, count);
}

void AVAssetWriterTestSetInputsNotReady(bool notReady) {
    detail::gInputsNotReady.store(notReady);
}

// Clears both the planned faults and the not-ready switch, so one test's setup does not carry over
// into the next.
void AVAssetWriterTestReset() {
    detail::gFaults.reset();
    detail::gInputsNotReady.store(false);
}

} // namespace avf
