#pragma once
// AAC-LC through an audio converter: every frame of each buffer is encoded, packets are stamped from the input
// timeline (first input time + k packets - the encoder's priming), frames short of a packet wait for the next
// buffer. Not thread-safe: one serial queue calls it.

#include "Foundation/Error.h"
#include "media/AacEncoderProtocol.h"

#include <AudioToolbox/AudioConverter.h>
#include <CoreMedia/CoreMedia.h>

#include <optional>
#include <string>

class AacEncoderAudioToolbox : public AacEncoderProtocol {
public:
    // Thrown by the initialiser for settings that could only give an undecodable stream.
    class ConfigurationError : public ns::ErrorCopyable<ConfigurationError> {
    public:
        enum class Case { unsupportedSampleRate, unsupportedChannelCount, unsupportedBitrate };
        ConfigurationError(Case c, std::int64_t value) : case_(c), value_(value) {}
        std::string description() const override;
        std::string domain() const override { return "OvrelClientRecorder.AacEncoderAudioToolbox.ConfigurationError"; }
        long code() const override { return static_cast<long>(case_); }

    private:
        Case case_;
        std::int64_t value_;
    };

    // sampleRate must be an ADTS rate, numChannels 1 or 2, bitrate at most 2^32 - 1 (0 or less: the converter's
    // own choice).
    AacEncoderAudioToolbox(std::int64_t sampleRate, std::int64_t numChannels, std::int64_t bitrate);
    ~AacEncoderAudioToolbox() override;
    AacEncoderAudioToolbox(const AacEncoderAudioToolbox&) = delete;
    AacEncoderAudioToolbox& operator=(const AacEncoderAudioToolbox&) = delete;

    std::vector<Packet> encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, bool includeAdtsHeader) override;
    std::vector<Packet> flush(bool includeAdtsHeader) override;

private:
    // One fill of up to numPacketsWanted packets into packetData; a null user is the end of the input.
    OSStatus fillPackets(void* user, UInt32& packets, std::vector<AudioStreamPacketDescription>& descriptions);
    // Takes the packets one fill made; false when the fill is to stop.
    bool takePackets(OSStatus status, UInt32 packets, const std::vector<AudioStreamPacketDescription>& descriptions,
                     bool includeAdtsHeader, std::vector<Packet>& result);
    void createAudioConvertersIfNecessary(const CMSampleBufferRef& sampleBuffer);
    bool createAudioConverter(const AudioStreamBasicDescription& inputDescription);
    void disposeConverter();
    static OSStatus inputProc(const AudioConverterRef& converter, UInt32* ioNumberDataPackets, AudioBufferList* ioData,
                              AudioStreamPacketDescription** outDataPacketDescription, void* inUserData);

    std::int64_t bitrate;
    std::int64_t numChannels;
    CMTime remainingDuration = kCMTimeZero;
    AudioConverterRef converter;
    AudioStreamBasicDescription outputStreamDescription;
    int numPacketsWanted = 10;
    std::vector<std::uint8_t> packetData;
    UInt32 srcBytesPerFrame = 0;
    UInt32 encoderDelayFrames = 0;
    UInt32 outputFramesPerPacket = 0;
    Float32 outputSampleRate = 0;
    CMSampleBufferRef currentSampleBuffer;
    CMBlockBufferRef currentBlock;
    UInt32 currentSampleBufferPositionInFrames = 0;

    // The input format the converter was built for; a buffer of another format rebuilds it.
    std::optional<AudioStreamBasicDescription> converterInputDescription;
    // Presentation time of the last packet handed out: packets of a rebuilt converter never go back before it.
    std::optional<CMTime> lastPacketTime;
    // The end of the last buffer given to the converter, on the input timeline.
    CMTime inputEnd = kCMTimeInvalid;
};
