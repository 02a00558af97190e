#include "media/AacEncoderAudioToolbox.h"

#include "media/AdtsHeader.h"
#include "media/OvrelClientRecorderLogger.h"

#include <limits>

using LogLevel = OvrelClientRecorderLogger::LogLevel;

// The enum value indexes the name table, so the names must stay in the order of Case.
std::string AacEncoderAudioToolbox::ConfigurationError::description() const {
    const char* names[] = {"unsupportedSampleRate", "unsupportedChannelCount", "unsupportedBitrate"};
    return ns::caseDescription(names[static_cast<int>(case_)], {std::to_string(value_)});
}

AacEncoderAudioToolbox::AacEncoderAudioToolbox(std::int64_t sampleRate, std::int64_t numChannels, std::int64_t bitrate)
    : bitrate(bitrate), numChannels(numChannels) {
    // A rate without an ADTS index would go out headerless and undecodable; ADTS headers here carry 1 or 2
    // channels only.
    if (adtsSamplingFrequencyIndex(sampleRate) < 0) {
        throw ConfigurationError(ConfigurationError::Case::unsupportedSampleRate, sampleRate);
    }
    if (numChannels < 1 || numChannels > 2) {
        throw ConfigurationError(ConfigurationError::Case::unsupportedChannelCount, numChannels);
    }
    // createAudioConverter narrows the bit rate to UInt32, so a larger value would wrap there to a
    // different rate.
    if (bitrate > std::numeric_limits<UInt32>::max()) {
        throw ConfigurationError(ConfigurationError::Case::unsupportedBitrate, bitrate);
    }
    // Rate, format and channel count are enough for the converter to work out the rest; the frames
    // per packet are read back from it once it exists.
    outputStreamDescription.mSampleRate = static_cast<Float64>(sampleRate);
    outputStreamDescription.mFormatID = kAudioFormatMPEG4AAC;
    outputStreamDescription.mChannelsPerFrame = static_cast<UInt32>(numChannels);
    outputSampleRate = static_cast<Float32>(sampleRate);
}

AacEncoderAudioToolbox::~AacEncoderAudioToolbox() {
    disposeConverter();
}

void AacEncoderAudioToolbox::disposeConverter() {
    if (converter) {
        AudioConverterDispose(converter);
        converter.reset();
    }
    // Cleared along with the converter so that a format is remembered only while a converter built
    // for it exists.
    converterInputDescription.reset();
}

// Builds and configures the converter, then caches what encoding needs from it. A false return can
// leave a half-configured converter in the member; the caller disposes of it.
bool AacEncoderAudioToolbox::createAudioConverter(const AudioStreamBasicDescription& inputDescription) {
    if (AudioConverterNew(&inputDescription, &outputStreamDescription, &converter) != noErr || !converter) {
        return false;
    }
    UInt32 maxPacketSize = 0;
    UInt32 size = sizeof(maxPacketSize);
    if (AudioConverterGetProperty(converter, kAudioConverterPropertyMaximumOutputPacketSize, &size, &maxPacketSize) !=
        noErr) {
        return false;
    }
    // Room for a full batch at the largest packet size, so one fill cannot outgrow it: with a
    // maximum of 1536 bytes and 10 packets wanted, 15360 bytes.
    packetData.assign(std::size_t(maxPacketSize) * std::size_t(numPacketsWanted), 0);
    if (bitrate > 0) {
        const UInt32 rate = static_cast<UInt32>(bitrate);
        // A bit rate the converter refuses fails the whole build instead of encoding at some other
        // rate.
        if (AudioConverterSetProperty(converter, kAudioConverterEncodeBitRate, sizeof(rate), &rate) != noErr) {
            return false;
        }
    }
    AudioStreamBasicDescription actual;
    size = sizeof(actual);
    if (AudioConverterGetProperty(converter, kAudioConverterCurrentOutputStreamDescription, &size, &actual) != noErr) {
        return false;
    }
    outputFramesPerPacket = actual.mFramesPerPacket;
    AudioConverterPrimeInfo prime;
    size = sizeof(prime);
    if (AudioConverterGetProperty(converter, kAudioConverterPrimeInfo, &size, &prime) != noErr) {
        return false;
    }
    // The encoder's priming frames come out ahead of the real audio; packet times are moved back
    // by this many frames to make up for them.
    encoderDelayFrames = prime.leadingFrames;
    srcBytesPerFrame = inputDescription.mBytesPerFrame;
    // A packet of zero frames would have no duration, and the timestamps could not advance.
    return outputFramesPerPacket > 0;
}

// Leaves converter set when the buffer can be encoded. If the build fails the member stays empty,
// and the next buffer tries again.
void AacEncoderAudioToolbox::createAudioConvertersIfNecessary(const CMSampleBufferRef& sampleBuffer) {
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
    const AudioStreamBasicDescription* asbd = CMAudioFormatDescriptionGetStreamBasicDescription(format);
    if (asbd == nullptr) {
        return;
    }
    if (converter && converterInputDescription && !(*converterInputDescription == *asbd)) {
        // A device switch changed the input: what the old converter still held is lost, so its pending
        // duration no longer counts.
        OvrelClientRecorderLogger::log(LogLevel::warn, "Audio input format changed, rebuilding audio converter",
                                       "createAudioConvertersIfNecessary(_:)");
        disposeConverter();
        remainingDuration = kCMTimeZero;
    }
    if (converter) {
        return;
    }
    if (!createAudioConverter(*asbd)) {
        disposeConverter();
        OvrelClientRecorderLogger::log(LogLevel::error, "Could not create audio converter",
                                       "createAudioConvertersIfNecessary(_:)");
        return;
    }
    converterInputDescription = *asbd;
}

// Called by the converter from inside AudioConverterFillComplexBuffer, possibly several times per
// fill. Each call hands out the next stretch of the current buffer without copying it: ioData is
// pointed into the buffer's own memory, and the position moves on.
OSStatus AacEncoderAudioToolbox::inputProc(const AudioConverterRef&, UInt32* ioNumberDataPackets,
                                           AudioBufferList* ioData, AudioStreamPacketDescription**, void* inUserData) {
    if (inUserData == nullptr) {
        *ioNumberDataPackets = 0;
        return noErr;
    }
    auto* self = static_cast<AacEncoderAudioToolbox*>(inUserData);
    // The block handed out by the previous call is released here; the new one stays in the member
    // because ioData points into its memory after this function returns.
    self->currentBlock.reset();
    const CMSampleBufferRef& buffer = self->currentSampleBuffer;
    OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
        buffer, nullptr, ioData, audioBufferListSize(ioData->mNumberBuffers), 0, &self->currentBlock);
    if (status != noErr) {
        *ioNumberDataPackets = 0;
        return status;
    }
    const auto total = static_cast<UInt32>(CMSampleBufferGetNumSamples(buffer));
    const UInt32 position = self->currentSampleBufferPositionInFrames;
    // Hands out what was asked for or what is left, whichever is less. With 1504 frames in the
    // buffer and requests of 1024, the calls give 1024, then 480, then 0; the comparison keeps the
    // unsigned subtraction from wrapping.
    const UInt32 n = std::min(*ioNumberDataPackets, total > position ? total - position : 0);
    // The list describes the whole sample buffer, so each entry is moved past the frames already
    // used and shortened to n frames. For non-interleaved input, bytes per frame counts one
    // channel, so the same offset fits each channel's buffer.
    for (UInt32 i = 0; i < ioData->mNumberBuffers; ++i) {
        ioData->mBuffers[i].mData =
            static_cast<std::uint8_t*>(ioData->mBuffers[i].mData) + std::size_t(position) * self->srcBytesPerFrame;
        ioData->mBuffers[i].mDataByteSize = n * self->srcBytesPerFrame;
    }
    self->currentSampleBufferPositionInFrames = position + n;
    *ioNumberDataPackets = n;
    // Zero frames with noErr would tell the converter that the stream has ended. The error code
    // means "nothing more for now", and encodeSampleBuffer recognises it as the normal end of a
    // buffer.
    return n > 0 ? noErr : kAudioConverterErr_InvalidInputSize;
}

std::vector<AacEncoderProtocol::Packet>
AacEncoderAudioToolbox::encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, bool includeAdtsHeader) {
    std::vector<Packet> result;
    createAudioConvertersIfNecessary(sampleBuffer);
    // Without a converter the buffer is not encoded, so it must not count towards later timestamps either.
    if (!converter) {
        return result;
    }
    const CMTime bufferDuration = CMSampleBufferGetDuration(sampleBuffer);
    const CMTime bufferPts = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    remainingDuration = CMTimeAdd(remainingDuration, bufferDuration);
    currentSampleBuffer = sampleBuffer;
    currentSampleBufferPositionInFrames = 0;

    inputEnd = CMTimeAdd(bufferPts, bufferDuration);
    std::vector<AudioStreamPacketDescription> descriptions(static_cast<std::size_t>(numPacketsWanted));

    // Fill until the converter has asked for more than the buffer holds: a buffer longer than ten packets is
    // encoded whole instead of losing its tail (and shifting every later timestamp).
    for (;;) {
        UInt32 packets = 0;
        const OSStatus status = fillPackets(this, packets, descriptions);
        const bool inputUsedUp = status == kAudioConverterErr_InvalidInputSize;
        if (status != noErr && !inputUsedUp) {
            // The frames the converter never took will not be encoded: stop counting them.
            const auto total = static_cast<std::int64_t>(CMSampleBufferGetNumSamples(sampleBuffer));
            const std::int64_t unconsumed = total - currentSampleBufferPositionInFrames;
            if (unconsumed > 0 && converterInputDescription && converterInputDescription->mSampleRate > 0) {
                remainingDuration = CMTimeSubtract(
                    remainingDuration,
                    CMTimeMake(unconsumed, static_cast<CMTimeScale>(converterInputDescription->mSampleRate)));
            }
            break;
        }
        takePackets(status, packets, descriptions, includeAdtsHeader, result);
        if (inputUsedUp || packets == 0) {
            break;
        }
    }
    currentBlock.reset();
    currentSampleBuffer.reset();
    return result;
}

OSStatus AacEncoderAudioToolbox::fillPackets(void* user, UInt32& packets,
                                             std::vector<AudioStreamPacketDescription>& descriptions) {
    AudioBufferList output;
    output.mNumberBuffers = 1;
    output.mBuffers[0] = AudioBuffer{outputStreamDescription.mChannelsPerFrame, static_cast<UInt32>(packetData.size()),
                                     packetData.data()};
    packets = static_cast<UInt32>(numPacketsWanted);
    std::fill(descriptions.begin(), descriptions.end(), AudioStreamPacketDescription{});
    return AudioConverterFillComplexBuffer(converter, &AacEncoderAudioToolbox::inputProc, user, &packets, &output,
                                           descriptions.data());
}

bool AacEncoderAudioToolbox::takePackets(OSStatus status, UInt32 packets,
                                         const std::vector<AudioStreamPacketDescription>& descriptions,
                                         bool includeAdtsHeader, std::vector<Packet>& result) {
    const auto timescale = static_cast<CMTimeScale>(outputSampleRate);
    const CMTime packetDuration = CMTimeMake(outputFramesPerPacket, timescale);
    const CMTime encoderDelay = CMTimeMake(encoderDelayFrames, timescale);
    for (UInt32 i = 0; i < packets; ++i) {
        // Each packet starts where the frames still owed after it began: at the input's end less what remains.
        remainingDuration = CMTimeSubtract(remainingDuration, packetDuration);
        const CMTime start = CMTimeSubtract(CMTimeSubtract(inputEnd, CMTimeAdd(remainingDuration, packetDuration)),
                                            encoderDelay);
        const CMTime pts = CMTimeConvertScale(start, timescale, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
        const AudioStreamPacketDescription& d = descriptions[i];
        if (d.mStartOffset < 0 || std::size_t(d.mStartOffset) + d.mDataByteSize > packetData.size()) {
            continue;
        }
        if (lastPacketTime && CMTimeCompare(pts, *lastPacketTime) <= 0) {
            continue;
        }
        lastPacketTime = pts;
        std::vector<std::uint8_t> bytes;
        if (includeAdtsHeader) {
            bytes = createAdtsHeader(d.mDataByteSize, static_cast<std::int64_t>(outputSampleRate), numChannels);
        }
        const std::uint8_t* p = packetData.data() + d.mStartOffset;
        bytes.insert(bytes.end(), p, p + d.mDataByteSize);
        result.emplace_back(std::move(bytes), pts);
    }
    return status == noErr && packets > 0;
}

std::vector<AacEncoderProtocol::Packet> AacEncoderAudioToolbox::flush(bool includeAdtsHeader) {
    std::vector<Packet> result;
    if (!converter || !CMTIME_IS_VALID(inputEnd)) {
        return result;
    }
    std::vector<AudioStreamPacketDescription> descriptions(static_cast<std::size_t>(numPacketsWanted));
    // The input callback without a buffer gives no frames and no error: the end of the input.
    for (;;) {
        UInt32 packets = 0;
        const OSStatus status = fillPackets(nullptr, packets, descriptions);
        if (!takePackets(status, packets, descriptions, includeAdtsHeader, result)) {
            break;
        }
    }
    disposeConverter();
    // The last packet is padded with silence past the input's end: the stream ends with the last whole packet
    // instead, so that it never outlasts what was captured.
    const CMTime packetDuration = CMTimeMake(outputFramesPerPacket, static_cast<CMTimeScale>(outputSampleRate));
    std::erase_if(result,
                  [&](const Packet& p) { return CMTimeCompare(CMTimeAdd(p.second, packetDuration), inputEnd) > 0; });
    return result;
}
